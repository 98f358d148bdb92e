// The HTTP library's server with an accept loop and a connection loop of its own: at most
// `Limits::connections` connections are served at once, every request head is bounded before
// the library parses it (ConnectionStream), and a shortage of descriptors, buffers or memory at
// accept pauses the loop instead of ending it, as the library's own loop would.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>

#include "router/connection_tasks.hpp"
#include "router/http_log.hpp"
#include "router/limits.hpp"

namespace router {

class Listener final : public httplib::Server {
 public:
  Listener(const Limits& limits, HTTPLog& log) : limits_(limits), log_(log), tasks_(log, limits.connections, limits.idle_thread) {
    set_read_timeout(limits.read_timeout);
  }

  // Accepts on the socket bound before until Stop, then waits for the requests under way and
  // closes the socket. False when accepting failed for good.
  bool Run();
  // Ends Run, also one not started yet: no more connections; connections waiting for a request
  // or within its head end.
  void Stop();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const Limits limits_;
  HTTPLog& log_;
  std::atomic<bool> stopping_{false};
  std::mutex socket_mu_;  // Stop's shutdown never meets Run's close
  ConnectionTasks tasks_;
};

}  // namespace router
