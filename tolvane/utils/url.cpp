/*
 * Splits URLs and query strings and converts percent escapes in both directions. ParseURL peels
 * off fragment, scheme, query and authority in that order, and keeps only the decoded path and the
 * raw query. ParseQuery takes such a raw query apart later. They differ on bad input: ParseURL
 * returns an error that quotes the whole text, while ParseQuery drops the bad pair and goes on.
 */
#include "utils/url.hpp"

#include <cstdio>
#include <optional>

namespace utils {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepted. Setting bit 0x20 folds upper case to lower: 'F' becomes
// 'f' and gives 15.
int Unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A text in double quotes with control bytes, quotes and backslashes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up are not taken for control bytes and pass through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Percent-decoding; a "+" becomes a blank in query components only. The error text, or the result.
std::optional<std::string> Unescape(std::string_view s, bool query, std::string* err) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end is an error; substr shortens the
      // quoted part as needed.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        *err = "invalid URL escape " + Quote(s.substr(i, 3));
        return std::nullopt;
      }
      // "%2F" gives 2 << 4 | 15 = 47, the slash.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The text includes its colon. Empty text and a lone ":" pass, and the number's range is not
// checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The error of a host part, or empty.
std::string CheckHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The port is sought after the bracket, so the colons of an IPv6 address are not taken for it.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return "invalid port " + Quote(port) + " after host";
    return "";
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return "invalid port " + Quote(port) + " after host";
  }
  return "";
}

}  // namespace

tovra::Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](const std::string& why) { return tovra::Fail("parse " + Quote(raw) + ": " + why); };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  URL u;
  std::string scheme;

  // Scheme: a letter, then letters, digits, "+", "-", "." up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Any other character before a colon ends the scan with no scheme found and `rest` untouched.
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return u;  // opaque, as in mailto:a@b
    std::size_t colon = rest.find(':');
    // With no slash at all, find gives npos, the largest value, so any colon is refused: "1a:b"
    // fails and "./a:b" passes.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the user part, so a colon in a password is not read as a port.
    std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (std::string why = CheckHost(host); !why.empty()) return fail(why);
  }
  std::string why;
  std::optional<std::string> path = Unescape(rest, false, &why);
  if (!path) return fail(why);
  u.Path = std::move(*path);
  return u;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs are split before decoding, so an escaped "&" stays inside its value.
    // "a=1&&b;c=2&a=3&d=%zz" yields only "a", with the values "1" and "3".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string why;
    std::optional<std::string> name = Unescape(pair.substr(0, eq), true, &why);
    // A name without "=" gets an empty value, the same as "name=".
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true, &why);
    if (!name || !value) continue;
    out[*name].push_back(std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, because a negative byte shifted right would index before kHex. A blank becomes
  // "%20", not "+".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace utils
