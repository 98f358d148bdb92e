// A self-signed certificate made at test time, usable as its own trust anchor.
#pragma once

#include <string>
#include <vector>

namespace support {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// `names` are subjectAltName entries such as "IP:127.0.0.1" or "DNS:localhost".
// Throws std::runtime_error when OpenSSL fails.
TestCertificate MakeTestCertificate(const std::vector<std::string>& names = {"IP:127.0.0.1", "DNS:localhost"});

}  // namespace support
