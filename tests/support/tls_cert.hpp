// A self-signed TLS certificate for 127.0.0.1 and localhost, made when the fixture is built.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace support {

class TlsCert {
 public:
  TlsCert();  // throws std::runtime_error when OpenSSL fails
  ~TlsCert();
  TlsCert(const TlsCert&) = delete;
  TlsCert& operator=(const TlsCert&) = delete;

  // Owned by the fixture; valid while it lives.
  X509* Cert() const { return cert_; }
  EVP_PKEY* Key() const { return key_; }
  std::string CertPem() const;
  std::string KeyPem() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace support
