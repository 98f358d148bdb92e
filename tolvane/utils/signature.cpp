/*
 * Builds the text that a gateway request is signed over, signs it and sets the resulting headers
 * on the request. GenerateSignatureHeaders parses the URL, takes time and nonce from its sources,
 * has the text assembled and returns the signature with the values that went into it.
 * AddSignatureHeaders then copies those values to the request. What is sent must equal what was
 * signed, so a change to a signed line needs the same change in the headers.
 */
#include "utils/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "utils/url.hpp"

namespace utils {
namespace {

// Stands in the signed text for both Accept and Content-Type, and AddSignatureHeaders sends the
// same value for both.
constexpr std::string_view kJSON = "application/json";

// Four characters for every three bytes begun: a 16-byte MD5 gives 24, a 32-byte HMAC 44.
// EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  // Fixed English names keep the date independent of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down, also for times before 1970, where a plain cast would round towards zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool HasSignedPrefix(std::string_view name) {
  constexpr std::string_view kPrefix = "x-ca-";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// The decoded path, then "?" and the query names in ascending order, each with its first value.
std::string BuildURLString(const URL& u) {
  std::string out = u.Path;
  auto query = ParseQuery(u.RawQuery);
  if (query.empty()) return out;
  out += '?';
  bool first = true;
  for (const auto& [name, values] : query) {
    if (!first) out += '&';
    first = false;
    out += name;
    // An empty value drops the "=", so "b=" and "b" sign alike. With ParseQuery's decoding,
    // "/a%20b?z=1&b=&z=2" becomes "/a b?b&z=1". ParseQuery stores a value with every name, so
    // front() has an element.
    if (!values.front().empty()) out += "=" + values.front();
  }
  return out;
}

// Both members are filled in one loop, so the list of names has the order of the signed header
// lines.
struct StringToSign {
  std::string text;
  std::string signed_names;  // comma-joined
};

StringToSign BuildStringToSign(const SignatureConfig& config, std::string_view method, const URL& u,
                               std::span<const std::uint8_t> body, const std::map<std::string, std::string>& custom,
                               const std::string& timestamp, const std::string& nonce, const std::string& date) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string digest;
  // An empty body leaves the digest line blank instead of holding the MD5 of no bytes; its line
  // feed stays.
  if (!body.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
    digest = Base64(md, len);
  }
  std::map<std::string, std::string> signed_headers;
  for (const auto& [name, value] : custom) {
    if (HasSignedPrefix(name)) signed_headers[name] = value;
  }
  // Set after the custom headers, so these values replace custom ones under the same lower-case
  // names.
  signed_headers["x-ca-timestamp"] = timestamp;
  signed_headers["x-ca-nonce"] = nonce;
  signed_headers["x-ca-key"] = config.AppKey;

  StringToSign s;
  // The order is fixed: method, Accept, digest, Content-Type, date, then the header lines and the
  // URL, which has no line feed after it.
  s.text = upper + "\n" + std::string(kJSON) + "\n" + digest + "\n" + std::string(kJSON) + "\n" + date + "\n";
  for (const auto& [name, value] : signed_headers) {
    s.text += name + ":" + value + "\n";
    if (!s.signed_names.empty()) s.signed_names += ',';
    s.signed_names += name;
  }
  s.text += BuildURLString(u);
  return s;
}

std::string CalculateSignature(std::string_view text, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Base64(mac, len);
}

}  // namespace

tovra::Result<std::string> RandomNonce() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success only with 1; any other result yields an error, never a nonce from
  // the zeroed array.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    return tovra::Fail(std::string("no random source for the signature nonce: ") + why);
  }
  // Only the upper bits change: A7 becomes 47 here, and FF becomes BF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the closing zero byte.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

// Custom "x-ca-" headers are signed and named in XCaSignatureHeaders, but their values are not in
// the result, so the caller must put them on the request itself.
tovra::Result<SignatureHeaders> GenerateSignatureHeaders(const SignatureConfig& config, std::string_view method,
                                                         std::string_view urlStr, std::span<const std::uint8_t> body,
                                                         const std::map<std::string, std::string>& customHeaders,
                                                         const SignatureSources& sources) {
  tovra::Result<URL> u = ParseURL(urlStr);
  if (!u) return tovra::Fail("解析URL失败: " + u.error().Text());
  // Now is called here and again for the date, so a replacement source must expect two calls.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sources.Now().time_since_epoch()).count();
  std::string timestamp = std::to_string(ms);
  tovra::Result<std::string> nonce = sources.Nonce();
  if (!nonce) return tovra::Fail(nonce.error());
  std::string date = HTTPDate(sources.Now());
  StringToSign s = BuildStringToSign(config, method, *u, body, customHeaders, timestamp, *nonce, date);
  return SignatureHeaders{
      .XCaKey = config.AppKey,
      .XCaSignature = CalculateSignature(s.text, config.AppSecret),
      .XCaTimestamp = timestamp,
      .XCaNonce = *nonce,
      .XCaSignatureHeaders = s.signed_names,
      .Date = date,
  };
}

void AddSignatureHeaders(tovra::Header& req, const SignatureHeaders* headers) {
  if (headers == nullptr) return;
  req.Set("x-ca-key", headers->XCaKey);
  req.Set("x-ca-signature", headers->XCaSignature);
  req.Set("x-ca-timestamp", headers->XCaTimestamp);
  req.Set("x-ca-nonce", headers->XCaNonce);
  req.Set("x-ca-signature-headers", headers->XCaSignatureHeaders);
  req.Set("Accept", std::string(kJSON));
  req.Set("Content-Type", std::string(kJSON));
  req.Set("Date", headers->Date);
}

}  // namespace utils
