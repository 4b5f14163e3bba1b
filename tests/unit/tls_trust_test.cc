// The trust shared by every TLS context of the process: one certificate
// store per extra CA file, parsed once, that holds the file the caller named
// and leaves each context's own verification flags in force.
#include "platform/tls_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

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

  tls::configure_verification(first.get(), test::test_ca_file());
  tls::configure_verification(second.get(), test::test_ca_file());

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

  tls::configure_verification(curl_like.get(), test::test_ca_file());
  tls::configure_verification(plain.get(), test::test_ca_file());

  EXPECT_NE(X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(curl_like.get())) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(plain.get())) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  // The shared store itself is left as it was made.
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(plain.get()))) &
                X509_V_FLAG_PARTIAL_CHAIN,
            0u);
}

TEST(TrustStore, TheExtraCaFileIsTheCallersToName) {
  const auto ca = read_cert(test::test_ca_file());
  ASSERT_TRUE(ca);
  struct Case {
    const char* name;
    std::string extra_ca_file;
    bool trusts_test_ca;
  };
  const Case cases[] = {
      {"the test CA named", test::test_ca_file(), true},
      {"no extra file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = new_client_ctx();
    ASSERT_TRUE(ctx);
    tls::configure_verification(ctx.get(), c.extra_ca_file);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
    EXPECT_EQ(store_trusts(SSL_CTX_get_cert_store(ctx.get()), ca.get()), c.trusts_test_ca);
  }

  // A file that cannot be read fails the call and is not remembered as read:
  // each later call fails again, and other files are not affected.
  const std::string missing = test::test_ca_dir() + "/no-such-ca.pem";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto ctx = new_client_ctx();
    ASSERT_TRUE(ctx);
    EXPECT_THROW(tls::configure_verification(ctx.get(), missing), std::runtime_error);
  }
  auto after = new_client_ctx();
  ASSERT_TRUE(after);
  tls::configure_verification(after.get(), test::test_ca_file());
  EXPECT_TRUE(store_trusts(SSL_CTX_get_cert_store(after.get()), ca.get()));
}

}  // namespace
}  // namespace pellamor
