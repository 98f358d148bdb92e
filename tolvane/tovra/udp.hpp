// UDP datagrams to one peer: "host:port" resolution and a connected socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tovra/error.hpp"

namespace tovra {

struct UdpAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // "192.168.1.99:6000", "[::1]:8000".
  std::string String() const;
};

// Resolves "host:port" ("[v6]:port" for IPv6); errors read like
// "address 1.2.3.4: missing port in address" or "lookup nosuch.invalid: Name or service not known".
Result<UdpAddr> ResolveUDPAddr(std::string_view hostport);

// A UDP socket connected to one peer (the local address is chosen by the system). Closed when
// it goes.
class UdpConn {
 public:
  static Result<std::unique_ptr<UdpConn>> Dial(const UdpAddr& remote);
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // One datagram.
  Status Write(std::span<const std::uint8_t> data);

 private:
  UdpConn(int fd, UdpAddr remote) : fd_(fd), remote_(std::move(remote)) {}
  int fd_;
  UdpAddr remote_;
};

}  // namespace tovra
