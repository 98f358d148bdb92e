/*
 * Checks how utils::ParseURL splits a URL into decoded path and raw query, which malformed URLs it
 * refuses and with what text, and how utils::ParseQuery turns a query into names and values. Each
 * test is a table of inputs with exact expectations.
 */
#include "utils/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseURL, GivesTheDecodedPathAndTheRawQuery) {
  struct Case {
    // A missing path stays empty and does not become a slash, and mailto has none at all. In a
    // path %20 is decoded but a plus stays a plus, unlike in ParseQuery.
    std::string in, path, query;
  } cases[] = {
      {"https://gw.example:8443/platform/cloud/token?b=2&a=1#frag", "/platform/cloud/token", "b=2&a=1"},
      {"https://gw.example", "", ""},
      {"https://gw.example?x=1", "", "x=1"},
      {"http://user:pw@[::1]:80/a%20b+c", "/a b+c", ""},
      {"/relative/path?q", "/relative/path", "q"},
      {"mailto:someone@example.com", "", ""},
  };
  for (const Case& c : cases) {
    tovra::Result<utils::URL> u = utils::ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
  }
}

TEST(ParseURL, RejectsMalformedURLs) {
  struct Case {
    // An empty error marks an input that has to parse.
    std::string in, error;
  } cases[] = {
      {"http://a/%zz", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
      {"http://a/50%", R"(parse "http://a/50%": invalid URL escape "%")"},
      {"http://a/\nb", R"(parse "http://a/\nb": net/url: invalid control character in URL)"},
      {"://a/b", R"(parse "://a/b": missing protocol scheme)"},
      {"http://a:port/", R"(parse "http://a:port/": invalid port ":port" after host)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"a:b/c", ""},  // "a" is a scheme here, so this is opaque and fine
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    tovra::Result<utils::URL> u = utils::ParseURL(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(u.has_value()) << c.in;
    } else {
      ASSERT_FALSE(u.has_value()) << c.in;
      // The whole text counts, including the quoting: a line break in the URL appears as a
      // backslash and an n.
      EXPECT_EQ(u.error().Text(), c.error);
    }
  }
}

TEST(ParseQuery, DecodesPairsAndLeavesOutBadOnes) {
  using Q = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string in;
    // Values of one name keep their order in the input. A pair with a bad escape or a semicolon is
    // left out alone and the rest still counts, so a;b=1&c=2 gives only c. Empty pieces between
    // ampersands are skipped, while a bare k gets an empty value.
    Q want;
  } cases[] = {
      {"b=2&a=1&a=3&c=", Q{{"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}}},
      {"x=%zz&y=1", Q{{"y", {"1"}}}},
      {"a;b=1&c=2", Q{{"c", {"2"}}}},
      {"+=%20&n=a+b%2Bc", Q{{" ", {" "}}, {"n", {"a b+c"}}}},
      {"&&k&", Q{{"k", {""}}}},
      {"", Q{}},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::ParseQuery(c.in), c.want) << c.in;
}

}  // namespace
