/*
 * Builds TLS server contexts around certificates generated in memory at each call. Both public
 * functions go through make_context, which makes a new P-256 key, fills in and signs a
 * certificate, and hands both to asio as PEM text. They differ in the issuer: with null issuer
 * arguments the certificate signs itself, otherwise it is signed with the CA key and certificate
 * read from the test CA's files. A step that fails a check throws std::runtime_error, and the
 * unique_ptr aliases free the OpenSSL objects on that path too.
 */
#include "support/other_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/test_ca.h"

namespace pellamor::test {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no pointer
// passed at construction.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

Key load_key(const std::string& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), &std::fclose);
  check(f != nullptr, "cannot open the CA key");
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "cannot read the CA key");
  return key;
}

Cert load_cert(const std::string& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), &std::fclose);
  check(f != nullptr, "cannot open the CA certificate");
  Cert cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "cannot read the CA certificate");
  return cert;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of the certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before the
  // BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM of the key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "extension");
  // X509_add_ext stores a duplicate (-1 appends it), so the extension made here must still be
  // freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A server certificate for `names` (a subjectAltName value), signed by
// issuer_key under issuer_cert, or self-signed when issuer_cert is null.
boost::asio::ssl::context make_context(const char* names, EVP_PKEY* issuer_key, X509* issuer_cert) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  // Valid from an hour ago until 30 days (2,592,000 seconds) from now, so a slightly slow clock
  // does not find it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pellamor test"), -1,
                             -1, 0);
  // When self-signed, the certificate is its own issuer, so its subject name must be filled in
  // before it is copied as the issuer name.
  X509* issuer = issuer_cert != nullptr ? issuer_cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  add_extension(cert.get(), issuer, NID_subject_alt_name, names);
  add_extension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) > 0, "sign");

  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  const std::string cert_pem = to_pem(cert.get());
  const std::string key_pem = to_pem(key.get());
  ctx.use_certificate(boost::asio::buffer(cert_pem), boost::asio::ssl::context::pem);
  ctx.use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace

boost::asio::ssl::context make_untrusted_server_tls_context() {
  return make_context("IP:127.0.0.1,DNS:localhost", nullptr, nullptr);
}

boost::asio::ssl::context make_misnamed_server_tls_context(const std::string& dns_name) {
  const Key ca_key = load_key(test_ca_dir() + "/ca.key");
  const Cert ca_cert = load_cert(test_ca_file());
  return make_context(("DNS:" + dns_name).c_str(), ca_key.get(), ca_cert.get());
}

}  // namespace pellamor::test
