/*
 * Splits a WebSocket address by plain string searches, without percent-decoding, and joins host
 * and port again for the Host header. ParseURL stops at the first broken rule and returns an error
 * quoting the whole input, so callers get no half-filled URL. Header name canonicalisation is
 * independent of the URL code.
 */
#include "ws/url.hpp"

#include <algorithm>
#include <cctype>

#include "tovra/format.hpp"

namespace ws {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Taking unsigned char matters: as signed values, bytes from 0x80 up would be negative and count
// as control characters.
bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::unexpected<tovra::Error> ParseError(std::string_view text, std::string_view why) {
  return tovra::Fail(tovra::Sprintf("parse %q: %s", std::string(text), std::string(why)));
}

}  // namespace

std::string URL::Authority() const {
  // ParseURL strips the brackets, so a colon in Host marks an IPv6 literal: "::1" with port 8080
  // gives "[::1]:8080".
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? host : host + ":" + Port;
}

std::string URL::PortOrDefault() const {
  if (!Port.empty()) return Port;
  return Scheme == "wss" ? "443" : "80";
}

tovra::Result<URL> ParseURL(std::string_view text) {
  if (HasControlOrSpace(text)) return ParseError(text, "invalid character in URL");
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return ParseError(text, "missing scheme");
  URL url;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return ParseError(text, "invalid scheme");
    }
    url.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(sep + 3);
  // Cutting the authority off first keeps a ':' or '@' in the path or query from being read as a
  // port or user information.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return ParseError(text, "user information is not supported");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
    // For "[::1]:80", close is 4, so three characters from index 1 give "::1".
    url.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ParseError(text, "invalid port");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    // Without a colon, the npos length takes the whole authority.
    url.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // An empty port passes, so "host:" behaves like "host" and gets the scheme's default.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return ParseError(text, "invalid port");
  }
  url.Port = std::string(port);
  // "?a=1" becomes "/?a=1", and an empty target becomes "/".
  url.Target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return url;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Each hyphen capitalises the next letter: "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

}  // namespace ws
