/*
 * Joins fixed file names to the directory compiled in as PELLAMOR_TEST_CA_DIR and loads two of
 * those files into the server context. They are read at each make_server_tls_context() call, and
 * Asio throws if one cannot be loaded, so the fixture must run first.
 */
#include "support/test_ca.h"

namespace pellamor::test {

std::string test_ca_dir() { return PELLAMOR_TEST_CA_DIR; }
std::string test_ca_file() { return test_ca_dir() + "/ca.pem"; }
std::string server_cert_file() { return test_ca_dir() + "/server.pem"; }
std::string server_key_file() { return test_ca_dir() + "/server.key"; }

boost::asio::ssl::context make_server_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  ctx.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                  boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                  boost::asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain_file(server_cert_file());
  ctx.use_private_key_file(server_key_file(), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace pellamor::test
