// TLS server contexts with certificates a client must refuse, made in memory
// when a test asks for them: one from an issuer nobody trusts, one from the
// trusted test CA but for a name other than the address the client dials.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace pellamor::test {

// A self-signed certificate for 127.0.0.1 and localhost (valid names, unknown issuer).
boost::asio::ssl::context make_untrusted_server_tls_context();
// A certificate signed by the test CA for dns_name only (trusted issuer, wrong name).
boost::asio::ssl::context make_misnamed_server_tls_context(const std::string& dns_name = "elsewhere.invalid");

}  // namespace pellamor::test
