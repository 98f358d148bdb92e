/*
 * Makes a key and a self-signed certificate once in the constructor and holds them as raw OpenSSL
 * pointers until the destructor. The PEM methods encode afresh on each call through a shared
 * helper that owns the memory BIO.
 */
#include "support/tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace support {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TlsCert: ") + what);
}

// Takes the PEM writer as a callable, so certificate and key share the BIO handling and the error
// check.
template <class Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null test comes first, so the writer never gets a missing BIO.
  Check(bio && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TlsCert::TlsCert() {
  key_ = EVP_EC_gen("P-256");
  Check(key_ != nullptr, "key generation");
  cert_ = X509_new();
  Check(cert_ != nullptr, "X509_new");
  // The value 2 stands for X.509 v3, needed for the extension below.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
  Check(X509_set_pubkey(cert_, key_) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  Check(san != nullptr && X509_add_ext(cert_, san, -1) == 1, "subject alternative name");
  // The certificate holds its own copy, so this one is freed here.
  X509_EXTENSION_free(san);
  // Signing comes last, since a later change to the fields would not be covered by the signature.
  Check(X509_sign(cert_, key_, EVP_sha256()) > 0, "signing");
}

TlsCert::~TlsCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TlsCert::CertPem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert_); });
}

std::string TlsCert::KeyPem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace support
