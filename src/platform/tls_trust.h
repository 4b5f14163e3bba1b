// Certificate trust shared by the HTTP and WebSocket layers: the system's
// store plus the build's extra CA file (PELLAMOR_EXTRA_CA_FILE, empty by
// default). Certificates are always verified. Safe from any thread.
#pragma once

#include <openssl/ssl.h>

namespace pellamor::tls {

// Loads the system's default roots and the extra CA file into ctx's store and
// turns on peer verification. Throws std::runtime_error when the extra file is
// set but cannot be read.
void configure_verification(SSL_CTX* ctx);

}  // namespace pellamor::tls
