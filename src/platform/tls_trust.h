// Certificate trust shared by the HTTP and WebSocket layers: the system's
// store plus an extra CA file the caller names (empty for none), parsed once
// per process and file into one certificate store that every TLS context
// trusting that file shares. Certificates are always verified. Safe from any
// thread.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace pellamor::tls {

// Gives ctx the shared trust store of the system's roots plus extra_ca_file
// (a PEM file; empty = the system's roots alone) and turns on peer
// verification; the verification flags ctx's own store carried stay in force
// for ctx. The first call for a file parses the roots and the file. Throws
// std::runtime_error when the extra file cannot be read (nothing is kept then:
// the next call tries again).
void configure_verification(SSL_CTX* ctx, const std::string& extra_ca_file);

}  // namespace pellamor::tls
