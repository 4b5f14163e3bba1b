// Temporary stand-ins until the service implementations land (removed on merge).
#include "services/deepgram_manager.h"
#include "services/gemini_client.h"
#include "services/key_document.h"
#include "services/windows_audio_helper.h"
#include "platform/com.h"
#include "platform/http_client.h"

namespace pellamor {
DeepgramManager::DeepgramManager(std::string k, Callback c, std::string s, DeepgramSettings st)
    : api_key(std::move(k)), callback(std::move(c)), speaker_name(std::move(s)), settings_(std::move(st)) {}
DeepgramManager::~DeepgramManager() = default;
// Only sets the flag: no connection or sender thread is made, so opened() stays false.
void DeepgramManager::start() { running = true; }
// Waits for nothing and leaves audio_queue as it is, so blocks still queued stay there.
void DeepgramManager::stop() { running = false; }
void DeepgramManager::_send_audio() {}
// Every result counts as having no transcript, whatever it holds.
std::optional<std::string> transcript_of(const nlohmann::json&) { return std::nullopt; }


}  // namespace pellamor
