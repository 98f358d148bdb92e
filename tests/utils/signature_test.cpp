/*
 * Checks the headers that utils::GenerateSignatureHeaders computes for a request and how
 * utils::AddSignatureHeaders puts them on it. The signature tests fix the clock and the nonce,
 * spell out the string to sign and let the openssl program compute the expected HMAC, so the
 * expectation does not come from the code being tested. They therefore need a shell with openssl
 * on its path. Further tests cover failing inputs, the default nonce source and a clock that moves
 * between two reads.
 */
#include "utils/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;

// ExpectedSignature puts the secret between single quotes in a shell command, so it must not
// contain one.
const utils::SignatureConfig kConfig{"app-key", "s3cret-Value"};
constexpr const char* kNonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kDate = "Tue, 11 Jun 2024 08:30:15 GMT";
// The same instant as kDate, in milliseconds: 1718094615 s is 30615 s into the day, which is
// 08:30:15, and the 123 ms do not appear in the date. Change both together, along with the number
// in Fixed.
constexpr const char* kTimestamp = "1718094615123";

system_clock::time_point At(milliseconds since_epoch) { return system_clock::time_point(since_epoch); }

// Returns a fresh object each time, so a test can replace one source and keep the other fixed.
utils::SignatureSources Fixed() {
  return {.Now = [] { return At(milliseconds(1718094615123)); },
          .Nonce = []() -> tovra::Result<std::string> { return std::string(kNonce); }};
}

// A view, not a copy: the string must outlive the span, so pass a named string and not a
// temporary.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Base64 of what the openssl program prints for `data` with the given dgst options.
std::string OpensslBase64(const std::string& options, const std::string& data) {
  support::TempDir dir;
  // The data goes through a file, so line breaks and quotes in it never pass through the shell.
  auto file = dir.Write("data", data);
  // With -binary the raw digest is encoded and not its hex text, and -A leaves out line breaks, so
  // the output can be compared as it is.
  std::string cmd = "openssl dgst " + options + " -binary '" + file.string() + "' | openssl base64 -A";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

std::string ExpectedSignature(const std::string& string_to_sign) {
  return OpensslBase64("-sha256 -hmac '" + kConfig.AppSecret + "'", string_to_sign);
}

// The 16 raw bytes of the digest give 24 Base64 characters.
std::string Md5(const std::string& body) { return OpensslBase64("-md5", body); }

TEST(GenerateSignatureHeaders, SignsAPostWithAJsonBody) {
  const std::string body = R"({"deviceName":"robot-7","productKey":"pk"})";
  auto h = utils::GenerateSignatureHeaders(kConfig, "POST", "https://gw.example/platform/cloud/token", AsBytes(body),
                                           {}, Fixed());
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  // Every signed header is a line of its own as name:value, and the path follows the last line
  // break directly. The digest line between the two application/json lines is the one that depends
  // on the body.
  const std::string string_to_sign = "POST\napplication/json\n" + Md5(body) + "\napplication/json\n" + kDate +
                                     "\nx-ca-key:app-key\nx-ca-nonce:" + kNonce + "\nx-ca-timestamp:" + kTimestamp +
                                     "\n/platform/cloud/token";
  EXPECT_EQ(h->XCaSignature, ExpectedSignature(string_to_sign));
  EXPECT_EQ(h->XCaKey, "app-key");
  EXPECT_EQ(h->XCaTimestamp, kTimestamp);
  EXPECT_EQ(h->XCaNonce, kNonce);
  EXPECT_EQ(h->XCaSignatureHeaders, "x-ca-key,x-ca-nonce,x-ca-timestamp");
  EXPECT_EQ(h->Date, kDate);
}

TEST(GenerateSignatureHeaders, StringToSignFollowsMethodURLAndExtraHeaders) {
  const std::string fixed_lines = std::string("x-ca-key:app-key\nx-ca-nonce:") + kNonce + "\nx-ca-timestamp:" + kTimestamp + "\n";
  const std::string fixed_names = "x-ca-key,x-ca-nonce,x-ca-timestamp";
  struct Case {
    // The URL is signed in decoded form, with the query sorted by name and only the first value of
    // each: b=2&a=1&a=3&c= becomes a=1&b=2&c, the empty value losing its equals sign. In q=x%2By+z
    // the escape gives a plus and the plus a blank.
    std::string name, method, url;
    // Only names that start with x-ca- in any letter case are signed, so Content-Type and X-Other
    // leave no line.
    std::map<std::string, std::string> custom;
    // Names are compared with their letter case. A custom x-ca-key gives way to the real key,
    // while X-Ca-Nonce counts as another name and gets a line besides the fixed x-ca-nonce. The
    // lines stand in byte order, which puts capital X first.
    std::string want_method, header_block, url_part, names;
  } cases[] = {
      {"get_without_body", "GET", "https://gw/api/v1/list", {}, "GET", fixed_lines, "/api/v1/list", fixed_names},
      {"method_upper_cased", "post", "https://gw/p", {}, "POST", fixed_lines, "/p", fixed_names},
      {"query_sorted_first_values", "GET", "https://gw/path?b=2&a=1&a=3&c=", {}, "GET", fixed_lines, "/path?a=1&b=2&c",
       fixed_names},
      {"decoded_path_and_query", "GET", "https://gw/a%20b?q=x%2By+z", {}, "GET", fixed_lines, "/a b?q=x+y z", fixed_names},
      {"no_path", "GET", "https://gw", {}, "GET", fixed_lines, "", fixed_names},
      {"extra_signed_header_first",
       "GET",
       "https://gw/p",
       {{"X-Ca-Extra", "test"}, {"Content-Type", "application/json"}, {"X-Other", "1"}},
       "GET",
       "X-Ca-Extra:test\n" + fixed_lines,
       "/p",
       "X-Ca-Extra," + fixed_names},
      {"empty_signed_value",
       "GET",
       "https://gw/p",
       {{"x-ca-empty", ""}},
       "GET",
       "x-ca-empty:\n" + fixed_lines,
       "/p",
       "x-ca-empty," + fixed_names},
      {"own_values_replace_same_names_only",
       "GET",
       "https://gw/p",
       {{"x-ca-key", "spoofed"}, {"X-Ca-Nonce", "mine"}},
       "GET",
       "X-Ca-Nonce:mine\n" + fixed_lines,
       "/p",
       "X-Ca-Nonce," + fixed_names},
  };
  for (const Case& c : cases) {
    auto h = utils::GenerateSignatureHeaders(kConfig, c.method, c.url, {}, c.custom, Fixed());
    ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().Text();
    // An empty body leaves the digest line empty.
    std::string string_to_sign =
        c.want_method + "\napplication/json\n\napplication/json\n" + kDate + "\n" + c.header_block + c.url_part;
    EXPECT_EQ(h->XCaSignature, ExpectedSignature(string_to_sign)) << c.name;
    EXPECT_EQ(h->XCaSignatureHeaders, c.names) << c.name;
  }
}

TEST(GenerateSignatureHeaders, AURLThatDoesNotParseIsAnErrorWithoutTheSecret) {
  auto h = utils::GenerateSignatureHeaders(kConfig, "GET", "http://gw/%zz", {}, {}, Fixed());
  ASSERT_FALSE(h.has_value());
  // The URL is quoted as given and the bad escape is named on its own.
  EXPECT_EQ(h.error().Text(), R"(解析URL失败: parse "http://gw/%zz": invalid URL escape "%zz")");
  EXPECT_EQ(h.error().Text().find(kConfig.AppSecret), std::string::npos);
}

TEST(GenerateSignatureHeaders, NoNonceNoSignature) {
  utils::SignatureSources broken = Fixed();
  // The nonce source fails, so no headers may come back, and its error text has to arrive without
  // any addition.
  broken.Nonce = []() -> tovra::Result<std::string> { return tovra::Fail("random source failed"); };
  auto h = utils::GenerateSignatureHeaders(kConfig, "GET", "https://gw/p", {}, {}, broken);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "random source failed");
}

TEST(GenerateSignatureHeaders, CallsInOneMillisecondDifferInNonceAndSignature) {
  // Only the clock is replaced. The nonce comes from the default source, so it alone has to tell
  // the two calls apart.
  utils::SignatureSources same_clock;
  same_clock.Now = [] { return At(milliseconds(1718094615123)); };
  auto a = utils::GenerateSignatureHeaders(kConfig, "GET", "https://gw/p", {}, {}, same_clock);
  auto b = utils::GenerateSignatureHeaders(kConfig, "GET", "https://gw/p", {}, {}, same_clock);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->XCaTimestamp, b->XCaTimestamp);
  EXPECT_NE(a->XCaNonce, b->XCaNonce);
  EXPECT_NE(a->XCaSignature, b->XCaSignature);
}

TEST(GenerateSignatureHeaders, TheSentDateIsTheSignedDateAcrossASecondChange) {
  // The time stamp is read at .999 s and the date just after the second has turned.
  int reads = 0;
  utils::SignatureSources turning = Fixed();
  turning.Now = [&] { return At(milliseconds(reads++ == 0 ? 1718094615999 : 1718094616000)); };
  auto h = utils::GenerateSignatureHeaders(kConfig, "GET", "https://gw/p", {}, {}, turning);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->XCaTimestamp, "1718094615999");
  EXPECT_EQ(h->Date, "Tue, 11 Jun 2024 08:30:16 GMT");
  // Built with the returned date, second 16, although the time stamp belongs to second 15. The
  // signature matches only if the date that was signed is the one returned.
  std::string string_to_sign = "GET\napplication/json\n\napplication/json\n" + h->Date +
                               "\nx-ca-key:app-key\nx-ca-nonce:" + kNonce + "\nx-ca-timestamp:1718094615999\n/p";
  EXPECT_EQ(h->XCaSignature, ExpectedSignature(string_to_sign));

  tovra::Header req;
  // The request has to carry that same date and not one from a further clock read.
  utils::AddSignatureHeaders(req, &*h);
  EXPECT_EQ(req.Get("Date"), h->Date);
}

TEST(RandomNonce, IsAVersion4UUIDInLowerCase) {
  // The third group starts with the version, 4. The fourth starts with 8, 9, a or b because its
  // top two bits are 10, which leaves 1000 to 1011.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    tovra::Result<std::string> n = utils::RandomNonce();
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::regex_match(*n, form)) << *n;
    seen.insert(*n);
  }
  // A set drops repeats, so 100 entries mean that no nonce came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AddSignatureHeaders, SetsEachHeaderOnceUnderItsCanonicalName) {
  const utils::SignatureHeaders h{.XCaKey = "k",
                                  .XCaSignature = "sig",
                                  .XCaTimestamp = "1",
                                  .XCaNonce = "n",
                                  .XCaSignatureHeaders = "x-ca-key",
                                  .Date = kDate};
  tovra::Header req;
  // Content-Type and both Accept values are there beforehand and must be replaced, not added to,
  // while X-Keep has to survive.
  req.Set("Content-Type", "text/plain");
  req.Add("Accept", "*/*");
  req.Add("Accept", "text/html");
  req.Set("X-Keep", "kept");
  utils::AddSignatureHeaders(req, &h);
  const tovra::Header::Map want{
      {"Accept", {"application/json"}},      {"Content-Type", {"application/json"}},
      {"Date", {kDate}},                     {"X-Ca-Key", {"k"}},
      {"X-Ca-Nonce", {"n"}},                 {"X-Ca-Signature", {"sig"}},
      {"X-Ca-Signature-Headers", {"x-ca-key"}}, {"X-Ca-Timestamp", {"1"}},
      {"X-Keep", {"kept"}},
  };
  // The whole map is compared, so a header too many fails as well as a missing one.
  EXPECT_EQ(req.Values(), want);

  tovra::Header untouched;
  untouched.Set("X-Keep", "kept");
  // A null pointer is allowed and leaves the request as it was.
  utils::AddSignatureHeaders(untouched, nullptr);
  EXPECT_EQ(untouched.Values(), (tovra::Header::Map{{"X-Keep", {"kept"}}}));
}

}  // namespace
