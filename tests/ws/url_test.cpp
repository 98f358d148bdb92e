/*
 * Runs tables of addresses and header names through the ws parsing helpers and compares each part
 * of the result, or expects a refusal that carries an error text.
 */
#include "ws/url.hpp"

#include <gtest/gtest.h>

namespace {

// The port field is what the address spells out, empty when it names none, while dial_port falls
// back by scheme: 443 for wss, 80 for ws and http.
struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* port;
  const char* target;
  const char* authority;
  const char* dial_port;
};

TEST(ParseURLTest, SplitsAddresses) {
  // The scheme comes back in lower case, %2F stays escaped, a bare query gains a slash ("?q=1"
  // gives "/?q=1") and a fragment is dropped. IPv6 brackets leave the host but stay in the
  // authority.
  const UrlCase cases[] = {
      {"ws://127.0.0.1:18480/api/ws/SN1", "ws", "127.0.0.1", "18480", "/api/ws/SN1", "127.0.0.1:18480", "18480"},
      {"WSS://platform.example/ws?sn=1&x=%2F", "wss", "platform.example", "", "/ws?sn=1&x=%2F", "platform.example", "443"},
      {"ws://host", "ws", "host", "", "/", "host", "80"},
      {"ws://host?q=1", "ws", "host", "", "/?q=1", "host", "80"},
      {"ws://host:81/p#frag", "ws", "host", "81", "/p", "host:81", "81"},
      {"ws://[::1]:9000/x", "ws", "::1", "9000", "/x", "[::1]:9000", "9000"},
      {"http://host/x", "http", "host", "", "/x", "host", "80"},  // refused later, by the dial
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ws::ParseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->Scheme, c.scheme);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Port, c.port);
    EXPECT_EQ(url->Target, c.target);
    EXPECT_EQ(url->Authority(), c.authority);
    EXPECT_EQ(url->PortOrDefault(), c.dial_port);
  }
}

TEST(ParseURLTest, RefusesMalformedAddresses) {
  for (const char* text : {"", "127.0.0.1:80/ws", "://host", "ws://host:8o/", "ws://ho st/", "ws://[::1/",
                           "ws://user@host/", "w s://host/"}) {
    SCOPED_TRACE(text);
    auto url = ws::ParseURL(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_FALSE(url.error().Text().empty());
  }
}

TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  // Letters after the first of a word are lowered, so "API-KEY" gives "Api-Key"; the empty word in
  // "a--b" keeps both hyphens.
  const std::pair<const char*, const char*> cases[] = {
      {"api-key", "Api-Key"},       {"API-KEY", "Api-Key"}, {"x-api-token", "X-Api-Token"},
      {"authorization", "Authorization"}, {"a--b", "A--B"},  {"bad key", "bad key"},  // not a header name: as given
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ws::CanonicalHeaderKey(in), want) << in;
}

}  // namespace
