// One accepted connection as the HTTP library reads and writes it, for all its requests:
// buffered reads, read and write time-outs, and a bound on every request head. The library
// parses the head byte by byte through this stream, so the stream sees where it ends; a head
// that takes too long or grows too large is answered here (408, 431, "Connection: close") and
// every later read and write fails, so no handler runs for it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "router/limits.hpp"

namespace router {

class ConnectionStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timeouts {
    Clock::duration read, write;
  };

  // Takes `sock` and closes it at the end. The waits for a request and within a head end when
  // `stopping` becomes true; a request past its head is served to its end.
  ConnectionStream(socket_t sock, Timeouts timeouts, const Limits& limits, const std::atomic<bool>& stopping);
  ~ConnectionStream() override;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // Starts the next request's head and its deadline, then waits up to `idle` for its first byte.
  // False when none came (time, the server stopping) or the connection failed.
  bool NextRequest(Clock::duration idle);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Waits until `events` are ready on the socket or `until` passes; within a head also ends
  // when the server stops.
  bool Await(short events, Clock::time_point until) const;
  // Counts the next `n` buffered bytes against the head: how many of them belong to it and
  // what follows (all `n` when the head has not ended), or 0 once refused.
  std::size_t CountHead(std::size_t n);
  // Answers `status`, shuts the connection and fails it from now on.
  void Refuse(int status);
  std::size_t Buffered() const { return end_ - begin_; }

  const socket_t sock_;
  const Timeouts timeouts_;
  const Limits limits_;
  const std::atomic<bool>& stopping_;
  bool failed_ = false;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the unread part of buffer_

  // The head being read.
  bool in_head_ = false;
  Clock::time_point deadline_;
  std::size_t head_bytes_ = 0, lines_ = 0, line_bytes_ = 0;
  char last_ = 0;
};

}  // namespace router
