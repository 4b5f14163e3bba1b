// The trust shared by every TLS context of the process: one certificate
// store per extra CA file, parsed once, that holds the file the caller named
// and leaves each context's own verification flags in force.
#include "platform/tls_trust.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

int objects_in(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// Roots are read from a directory of hashed names one by one, as a chain asks
// for them, and from the bundle file whole only where no such directory
// exists. A store that parsed the whole bundle beside a hashed directory holds
// every system root (about 1 MB) for the life of the process.
TEST(TrustStore, SystemRootsComeFromTheHashedDirectoryAsChainsNeedThem) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pellamor-roots-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path hashed = dir / "hashed", unhashed = dir / "unhashed", empty = dir / "empty";
  for (const auto& d : {hashed, unhashed, empty}) fs::create_directories(d);
  const auto ca = read_cert(test::test_ca_file());
  ASSERT_TRUE(ca);
  char hash_name[32];
  std::snprintf(hash_name, sizeof hash_name, "%08lx.0", X509_subject_name_hash(ca.get()));
  fs::copy_file(test::test_ca_file(), hashed / hash_name);
  fs::copy_file(test::test_ca_file(), unhashed / "test-ca.pem");
  const std::string bundle = test::test_ca_file();
  const std::string missing = (dir / "no-such-bundle.pem").string();

  struct Case {
    const char* what;
    std::string dirs, file;
    int parsed_before;  // roots held before any verification
    bool trusted;
  };
  const Case cases[] = {
      {"hashed directory beside the bundle: nothing parsed up front", hashed.string(), bundle, 0, true},
      {"hashed directory, later in a list", empty.string() + ":" + hashed.string(), missing, 0, true},
      {"directory without hashed names: the bundle, whole", unhashed.string(), bundle, 1, true},
      {"no directory: the bundle, whole", (dir / "absent").string(), bundle, 1, true},
      {"neither: nothing trusted", empty.string(), missing, 0, false},
  };
  const auto server = read_cert(test::server_cert_file());
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    tls::detail::add_system_roots(store.get(), c.dirs, c.file);
    EXPECT_EQ(objects_in(store.get()), c.parsed_before);
    EXPECT_EQ(store_trusts(store.get(), server.get()), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(objects_in(store.get()), 1);  // only the root the chain needed
    }
  }
  fs::remove_all(dir);
}

TEST(TrustStore, TheSharedStoreDoesNotHoldTheWholeSystemBundle) {
  // On a system whose certificate directory is hashed (Debian's is), the
  // process's store holds the extra CA and the roots verified against so far,
  // not the ~140 roots of the bundle.
  bool hashed_system_dir = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(X509_get_default_cert_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8) {
      hashed_system_dir = true;
      break;
    }
  }
  if (!hashed_system_dir) {
    GTEST_SKIP() << "no hashed certificate directory on this system";
  }
  auto ctx = new_client_ctx();
  ASSERT_TRUE(ctx);
  tls::configure_verification(ctx.get(), test::test_ca_file());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  const auto server = read_cert(test::server_cert_file());
  ASSERT_TRUE(server);
  EXPECT_TRUE(store_trusts(store, server.get()));
  // A system root (the bundle's first) is still trusted: read from the
  // directory when asked for.
  const auto system_root = read_cert(X509_get_default_cert_file());
  ASSERT_TRUE(system_root);
  EXPECT_TRUE(store_trusts(store, system_root.get()));
  EXPECT_LE(objects_in(store), 4);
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
