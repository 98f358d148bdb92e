/*
 * Turns "host:port" text into a socket address and sends datagrams to it over a connected UDP
 * socket. ResolveUDPAddr fills a UdpAddr, Dial opens a socket on it, and the UdpConn owns the
 * descriptor until it is destroyed. The connection keeps the address so that write errors can name
 * the peer.
 */
#include "tovra/udp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra {

std::string UdpAddr::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Reached by an address that was never filled in, whose family is still zero.
  return "<nil>";
}

Result<UdpAddr> ResolveUDPAddr(std::string_view hostport) {
  const std::string text(hostport);
  // The last colon splits host from port: "[::1]:8000" gives "::1" and "8000", while "::1:8000" is
  // refused because its host part still holds colons.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail("address " + text + ": missing port in address");
  std::string host(hostport.substr(0, colon));
  const std::string port(hostport.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail("address " + text + ": too many colons in address");
  }
  if (port.empty()) return Fail("address " + text + ": missing port in address");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE means the loopback address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail("lookup " + (host.empty() ? text : host) + ": " + ::gai_strerror(rc));
  UdpAddr out;
  // The first IPv4 answer, as a dial to a name prefers it; else the first answer.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // Copied out before the list is freed, since `pick` points into it.
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

Result<std::unique_ptr<UdpConn>> UdpConn::Dial(const UdpAddr& remote) {
  const int fd = ::socket(remote.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("dial udp " + remote.String() + ": socket: " + std::strerror(errno));
  // Connecting a UDP socket sends nothing, so success does not show that the peer is listening.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail("dial udp " + remote.String() + ": connect: " + std::strerror(err));
  }
  return std::unique_ptr<UdpConn>(new UdpConn(fd, remote));
}

UdpConn::~UdpConn() { ::close(fd_); }

Status UdpConn::Write(std::span<const std::uint8_t> data) {
  ssize_t n;
  do {
    n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // An ICMP refusal of an earlier datagram can surface here as the error of a later one.
  if (n < 0) return Fail("write udp " + remote_.String() + ": " + std::strerror(errno));
  return {};
}

}  // namespace tovra
