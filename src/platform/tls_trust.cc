#include "platform/tls_trust.h"

#include <stdexcept>
#include <string>

#include "services/constants.h"

namespace pellamor::tls {

void configure_verification(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  if (!EXTRA_CA_FILE.empty()) {
    const std::string file(EXTRA_CA_FILE);
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
      throw std::runtime_error("cannot read the extra CA file " + file);
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace pellamor::tls
