#include "platform/tls_trust.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace pellamor::tls {
namespace {

X509_STORE* load_trust_store(const std::string& extra_ca_file) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) throw std::runtime_error("cannot make a certificate store");
  X509_STORE_set_default_paths(store.get());
  if (!extra_ca_file.empty() && X509_STORE_load_file(store.get(), extra_ca_file.c_str()) != 1) {
    throw std::runtime_error("cannot read the extra CA file " + extra_ca_file);
  }
  // Work OpenSSL would otherwise do lazily, on whichever thread first checks
  // a chain, is done now, before the store is shared: each certificate's
  // cached extensions.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  return store.release();
}

// One store per extra CA file (in practice the program names one), made on
// first use (a throwing first attempt is retried by the next caller) and never
// freed: TLS contexts on detached threads may still hold it while the process
// ends. OpenSSL counts its users and locks its look-ups, so handshakes on
// several threads may verify against it at once.
X509_STORE* shared_trust_store(const std::string& extra_ca_file) {
  struct Stores {
    std::mutex mutex;
    std::map<std::string, X509_STORE*> by_file;  // guarded by mutex
  };
  static Stores* const stores = new Stores;  // never freed, as above
  std::lock_guard lock(stores->mutex);
  auto found = stores->by_file.find(extra_ca_file);
  if (found == stores->by_file.end()) {
    found = stores->by_file.emplace(extra_ca_file, load_trust_store(extra_ca_file)).first;
  }
  return found->second;
}

}  // namespace

void configure_verification(SSL_CTX* ctx, const std::string& extra_ca_file) {
  X509_STORE* const shared = shared_trust_store(extra_ca_file);
  // Flags set on the context's own store (libcurl asks for partial chains
  // there) keep applying: the context's parameters are merged into every
  // verification of its connections.
  if (const X509_STORE* own = SSL_CTX_get_cert_store(ctx)) {
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                                X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(own)));
  }
  SSL_CTX_set1_cert_store(ctx, shared);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace pellamor::tls
