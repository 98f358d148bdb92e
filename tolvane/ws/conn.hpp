// One live WebSocket connection behind a blocking interface; the transport (Beast, plain or
// TLS) lives in conn.cpp only. Every call may come from any task: the connection runs all of
// its I/O on a thread of its own, so frames are never interleaved on the wire.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tovra/error.hpp"
#include "ws/client.hpp"
#include "ws/url.hpp"

namespace ws::detail {

struct DialOptions {
  URL url;
  std::map<std::string, std::string> header;  // names already in canonical form
  std::chrono::nanoseconds handshake_timeout{0};
  bool skip_tls_verify = false;
  // Read deadline after the dial, moved forward by every pong; zero: none.
  std::chrono::nanoseconds read_deadline{0};
};

struct DialFailure {
  tovra::Error error;
  // Set when the server answered the opening handshake (and refused it).
  std::optional<int> status;
  std::string response_headers;  // "map[Name:[value] ...]"
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks for the next data message; fails once the connection is gone or the read deadline
  // passed. One reader at a time.
  virtual tovra::Result<Message> Read() = 0;
  // Writes one data frame. One writer at a time (the client's lock); pings may overlap.
  virtual tovra::Status Write(const Message& msg) = 0;
  // Writes an empty ping, giving up after `limit`.
  virtual tovra::Status Ping(std::chrono::nanoseconds limit) = 0;
  // Closes the socket without a closing handshake; pending calls fail. Never blocks.
  virtual void Close() = 0;
};

// Dials `options.url`. A stop request on `abort` cuts the dial short.
std::expected<std::shared_ptr<Conn>, DialFailure> Dial(const DialOptions& options, std::stop_token abort);

}  // namespace ws::detail
