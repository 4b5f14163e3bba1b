// Paths of the test CA made by the make_test_ca fixture, and the TLS server
// context every stand-in service uses.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace pellamor::test {

std::string test_ca_dir();
std::string test_ca_file();      // trusted by test builds (PELLAMOR_EXTRA_CA_FILE)
std::string server_cert_file();  // for 127.0.0.1 and localhost
std::string server_key_file();

// A TLS 1.2+ server context with the stand-in's certificate and key.
boost::asio::ssl::context make_server_tls_context();

}  // namespace pellamor::test
