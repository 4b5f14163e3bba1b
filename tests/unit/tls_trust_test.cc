// The trust shared by every TLS context of the process: one certificate
// store, parsed once, that still holds the extra CA and leaves each context's
// own verification flags in force.
#include "platform/tls_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "support/test_ca.h"

namespace pellamor {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

CtxPtr new_client_ctx() { return CtxPtr(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free); }

CertPtr read_cert(const std::string& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), &std::fclose);
  if (!in) return CertPtr(nullptr, &X509_free);
  return CertPtr(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
}

bool store_trusts(X509_STORE* store, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  return X509_STORE_CTX_init(verify.get(), store, cert, nullptr) == 1 && X509_verify_cert(verify.get()) == 1;
}

TEST(TrustStore, EveryContextSharesOneStoreThatHoldsTheExtraCa) {
  auto first = new_client_ctx();
  auto second = new_client_ctx();
  ASSERT_TRUE(first && second);

  tls::configure_verification(first.get());
  tls::configure_verification(second.get());

  X509_STORE* store = SSL_CTX_get_cert_store(first.get());
  EXPECT_EQ(SSL_CTX_get_cert_store(second.get()), store);  // parsed once, not per context
  EXPECT_EQ(SSL_CTX_get_verify_mode(first.get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_mode(second.get()), SSL_VERIFY_PEER);

  const auto ca = read_cert(test::test_ca_file());
  ASSERT_TRUE(ca);
  EXPECT_TRUE(store_trusts(store, ca.get()));
  const auto server = read_cert(test::server_cert_file());
  ASSERT_TRUE(server);
  EXPECT_TRUE(store_trusts(store, server.get()));

  // A context freed early does not take the store with it.
  first.reset();
  EXPECT_TRUE(store_trusts(SSL_CTX_get_cert_store(second.get()), server.get()));
}

TEST(TrustStore, FlagsTheContextsOwnStoreCarriedStayInForce) {
  // libcurl asks for partial chains on its context's store before handing the
  // context over; swapping the store must not drop that.
  auto curl_like = new_client_ctx();
  auto plain = new_client_ctx();
  ASSERT_TRUE(curl_like && plain);
  X509_STORE_set_flags(SSL_CTX_get_cert_store(curl_like.get()), X509_V_FLAG_PARTIAL_CHAIN);

  tls::configure_verification(curl_like.get());
  tls::configure_verification(plain.get());

  EXPECT_NE(X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(curl_like.get())) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(plain.get())) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  // The shared store itself is left as it was made.
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(plain.get()))) &
                X509_V_FLAG_PARTIAL_CHAIN,
            0u);
}

}  // namespace
}  // namespace pellamor
