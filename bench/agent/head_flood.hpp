// Clients of an HTTP port that never finish a request head, on one thread of their own: slow
// ones send a header line every few seconds, floods send header lines of 8 KB as fast as the
// server reads them. A connection the server ends is opened again when `reconnect` is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace bench_agent {

struct HeadFloodOptions {
  int port = 0;
  std::size_t slow = 0;    // connections sending one header line every `interval`
  std::size_t floods = 0;  // connections sending 8 KB header lines without pause
  std::chrono::milliseconds interval{3000};
  bool reconnect = true;
};

class HeadFlood {
 public:
  explicit HeadFlood(HeadFloodOptions options);
  ~HeadFlood();  // closes every connection
  HeadFlood(const HeadFlood&) = delete;
  HeadFlood& operator=(const HeadFlood&) = delete;

  std::size_t Opened() const { return opened_; }        // connections opened so far
  std::size_t Connected() const { return connected_; }  // of them, taken by the server's kernel
  std::size_t Ended() const { return ended_; }          // ended by the server (or a reset)

 private:
  struct Conn {
    int fd = -1;
    bool flood = false;
    bool connected = false;
    std::size_t sent = 0;  // bytes of the head written
    std::chrono::steady_clock::time_point next;
  };
  void Run(const std::stop_token& stop);
  void Open(Conn& c);
  void Close(Conn& c);
  void Send(Conn& c);

  const HeadFloodOptions options_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::atomic<std::size_t> opened_{0}, connected_{0}, ended_{0};
  std::jthread runner_;
};

}  // namespace bench_agent
