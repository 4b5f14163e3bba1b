// Certificate trust shared by the HTTP and WebSocket layers: the system's
// roots plus an extra CA file the caller names (empty for none), in one
// certificate store per process and file that every TLS context trusting that
// file shares. The system's roots are read from its hashed certificate
// directory as verifications need them (from its bundle file, whole, where no
// such directory exists). Certificates are always verified. Safe from any
// thread.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace pellamor::tls {

// Gives ctx the shared trust store of the system's roots plus extra_ca_file
// (a PEM file; empty = the system's roots alone) and turns on peer
// verification; the verification flags ctx's own store carried stay in force
// for ctx. The first call for a file makes its store and reads the file. Throws
// std::runtime_error when the extra file cannot be read (nothing is kept then:
// the next call tries again).
void configure_verification(SSL_CTX* ctx, const std::string& extra_ca_file);

namespace detail {

// Adds the system's roots to store: a look-up in cert_dirs (a ':'-separated
// list of directories, as OpenSSL takes it) by subject hash, which reads a root
// only when a verification asks for it; and, only when none of cert_dirs holds
// certificates under hashed names, every root of cert_file read now. Missing
// directories or files add nothing. Exposed for tests.
void add_system_roots(X509_STORE* store, const std::string& cert_dirs, const std::string& cert_file);

}  // namespace detail
}  // namespace pellamor::tls
