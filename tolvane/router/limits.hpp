// What the clients of the HTTP API may take. The API shares the agent's threads and descriptors
// with the platform links, uploads and DDS, so it serves a bounded number of connections and
// bounds every request head before the library parses it.
#pragma once

#include <chrono>
#include <cstddef>

namespace router {

struct Limits {
  // Connections served at once; further ones wait unaccepted in the listen backlog.
  std::size_t connections = 64;
  // A thread that has served a connection waits this long for the next one, then ends. As long
  // as a kept-alive connection may wait for its next request: an idle client holds a thread no
  // longer than before, and a client that comes back within that time finds its thread.
  std::chrono::milliseconds idle_thread = std::chrono::seconds(5);
  // From the moment a connection waits for a request until the request line and headers have
  // arrived; a head still arriving then is answered 408.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);
  // The longest wait for a request's next bytes; a head that stops arriving for longer is
  // answered 408 as well.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
  // A head of more bytes (request line included) or more header lines is answered 431.
  std::size_t head_bytes = 32 * 1024;
  std::size_t header_lines = 100;
};

}  // namespace router
