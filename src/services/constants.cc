/*
 * Both service keys are defined here and start out empty.
 */
#include "services/constants.h"

namespace pellamor {

std::string deepgram_api;
std::string gemini_api;

}  // namespace pellamor
