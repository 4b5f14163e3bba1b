#include "platform/tls_trust.h"

#include <dirent.h>
#include <stdlib.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace pellamor::tls {
namespace {

// A certificate file named by its subject's hash, as the system's tool that
// fills the certificate directory writes them: eight hex digits, ".", a number.
bool is_hashed_name(const char* name) {
  int i = 0;
  for (; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[i++] != '.' || name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool holds_hashed_certificates(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
      if (listing) {
        while (const dirent* entry = readdir(listing.get())) {
          if (is_hashed_name(entry->d_name)) return true;
        }
      }
    }
    start = end + 1;
  }
  return false;
}

// Where OpenSSL itself looks for the system's roots: its environment
// variables when set (and the process is not set-uid), else the built-in paths.
std::string default_location(const char* env_name, const char* built_in) {
  const char* from_env = secure_getenv(env_name);
  return from_env != nullptr ? from_env : built_in;
}

X509_STORE* load_trust_store(const std::string& extra_ca_file) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) throw std::runtime_error("cannot make a certificate store");
  detail::add_system_roots(store.get(),
                           default_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
                           default_location(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  if (!extra_ca_file.empty() && X509_STORE_load_file(store.get(), extra_ca_file.c_str()) != 1) {
    throw std::runtime_error("cannot read the extra CA file " + extra_ca_file);
  }
  // Work OpenSSL would otherwise do lazily, on whichever thread first checks
  // a chain, is done now, before the store is shared: each certificate's
  // cached extensions. (Roots read later from the hashed directory get theirs
  // under OpenSSL's own lock of the certificate.)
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

namespace detail {

void add_system_roots(X509_STORE* store, const std::string& cert_dirs, const std::string& cert_file) {
  if (X509_LOOKUP* by_hash = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(by_hash, cert_dirs.c_str(), X509_FILETYPE_PEM);
  }
  // The bundle file holds the same roots as a hashed directory beside it;
  // parsed whole it would keep every root in memory (about 1 MB) for the one
  // or two that the program's servers chain to.
  if (!holds_hashed_certificates(cert_dirs)) {
    if (X509_LOOKUP* whole_file = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(whole_file, cert_file.c_str(), X509_FILETYPE_PEM);
    }
  }
  // A missing directory or file only means fewer roots: verification against
  // them fails later, with its own error, so the reasons are not kept here.
  ERR_clear_error();
}

}  // namespace detail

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
