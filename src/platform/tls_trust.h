// Certificate trust shared by the HTTP and WebSocket layers: the system's
// store plus the build's extra CA file (PELLAMOR_EXTRA_CA_FILE, empty by
// default), parsed once per process into one certificate store that every TLS
// context of the program shares. Certificates are always verified. Safe from
// any thread.
#pragma once

#include <openssl/ssl.h>

namespace pellamor::tls {

// Gives ctx the process's shared trust store and turns on peer verification;
// the verification flags ctx's own store carried stay in force for ctx. The
// first call parses the system's default roots and the extra CA file. Throws
// std::runtime_error when the extra file is set but cannot be read (nothing is
// kept then: the next call tries again).
void configure_verification(SSL_CTX* ctx);

}  // namespace pellamor::tls
