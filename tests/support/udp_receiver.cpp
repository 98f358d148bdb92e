/*
 * Receives datagrams on a background thread that appends them to a list under a mutex and wakes
 * waiting callers. Readers get copies of the list, so it can keep growing meanwhile.
 */
#include "support/udp_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace support {

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("udp bind");
  }
  // The bind asked for port 0, so the kernel picked a free one; getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  reader_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

UdpReceiver::~UdpReceiver() {
  reader_.request_stop();
  // Joining before the close keeps Loop from polling a closed or reused descriptor.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void UdpReceiver::Loop(std::stop_token stop) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop request can go unnoticed on a quiet socket.
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    got_.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
}

std::vector<Datagram> UdpReceiver::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count starts from the last Clear; on timeout fewer than n come back.
  cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  return got_;
}

std::vector<Datagram> UdpReceiver::Received() const {
  std::lock_guard lock(mu_);
  return got_;
}

void UdpReceiver::Clear() {
  std::lock_guard lock(mu_);
  got_.clear();
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits and the terminator fit: 0x0A gives "0A".
    char b[4];
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i > 0) out += ' ';
    out += b;
  }
  return out;
}

}  // namespace support
