// A UDP socket on 127.0.0.1 and a free port that records every datagram with its arrival
// time, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct Datagram {
  std::vector<std::uint8_t> data;
  std::chrono::steady_clock::time_point at;
};

class UdpReceiver {
 public:
  UdpReceiver();  // throws std::runtime_error when it cannot bind
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until at least `n` datagrams arrived (or the timeout passed) and returns all.
  std::vector<Datagram> WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<Datagram> Received() const;
  // Forgets what arrived so far.
  void Clear();

 private:
  void Loop(std::stop_token stop);

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::jthread reader_;
};

// The bytes as upper-case hexadecimal pairs separated by blanks ("55 AA 1D").
std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace support
