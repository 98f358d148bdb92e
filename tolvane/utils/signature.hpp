// Signature headers of requests to the outside IoT gateway: an HMAC-SHA256 over the method,
// body digest, date, the "x-ca-" headers and the URL, keyed with the application secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tovra/error.hpp"
#include "tovra/http.hpp"

namespace utils {

struct SignatureConfig {
  std::string AppKey;
  std::string AppSecret;  // keys the signature; never logged
};

// The signature headers of one request.
struct SignatureHeaders {
  std::string XCaKey;
  std::string XCaSignature;
  std::string XCaTimestamp;
  std::string XCaNonce;
  std::string XCaSignatureHeaders;
  std::string Date;  // the date line that was signed, sent as the Date header
};

// A new random UUID (version 4) in its lower-case 36-character form, from the system's
// cryptographic random source; an error when that source fails.
tovra::Result<std::string> RandomNonce();

// Where signing reads the time and takes its nonce.
struct SignatureSources {
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  std::function<tovra::Result<std::string>()> Nonce = RandomNonce;
};

// The signature headers of a request with this method, full URL, exact body bytes and extra
// headers (those whose name begins with "x-ca-" in any case are signed). An error when the
// URL does not parse or no nonce can be made.
tovra::Result<SignatureHeaders> GenerateSignatureHeaders(const SignatureConfig& config, std::string_view method,
                                                         std::string_view urlStr, std::span<const std::uint8_t> body,
                                                         const std::map<std::string, std::string>& customHeaders,
                                                         const SignatureSources& sources = {});

// Puts the signature headers, Accept, Content-Type and the signed Date on `req`, each
// replacing earlier values; nothing when `headers` is null.
void AddSignatureHeaders(tovra::Header& req, const SignatureHeaders* headers);

}  // namespace utils
