// The parts of a WebSocket address that a dial needs.
#pragma once

#include <string>
#include <string_view>

#include "tovra/error.hpp"

namespace ws {

struct URL {
  std::string Scheme;  // lower case, as written otherwise
  std::string Host;    // without brackets for IPv6 literals
  std::string Port;    // empty when the address names none
  std::string Target;  // path and query, at least "/"

  // Host and port as the Host header carries them.
  std::string Authority() const;
  // The port to connect to: the written one, else the scheme's default.
  std::string PortOrDefault() const;
};

// Splits "scheme://host[:port][/path][?query]". The scheme is not checked here; a dial refuses
// anything but ws and wss.
tovra::Result<URL> ParseURL(std::string_view text);

// "api-key" -> "Api-Key": the canonical form of a header name. A name holding characters that
// cannot appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace ws
