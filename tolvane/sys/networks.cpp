/*
 * Lists the interfaces that have a global unicast IPv4 address, joined by name with their traffic
 * counters. ReadNetworks takes addresses from getifaddrs and counters from /proc/net/dev. If the
 * counters cannot be read, the interfaces are still listed with zeros.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <sstream>

#include "sys/proc.hpp"
#include "sys/stats.hpp"

namespace sys {
namespace {

// Not unspecified, loopback, link-local, multicast or broadcast.
bool GlobalUnicast(std::uint32_t host_order) {
  std::uint8_t first = host_order >> 24;
  if (host_order == 0 || host_order == 0xffffffffu) return false;
  // From 224 up lie the multicast and reserved ranges. Private ranges such as 10.x pass this
  // function.
  if (first == 127 || first >= 224) return false;
  // Compares the upper 16 bits with 169.254, the link-local prefix.
  if ((host_order >> 16) == ((169u << 8) | 254u)) return false;
  return true;
}

std::map<std::string, NetworkUsage> Counters() {
  std::map<std::string, NetworkUsage> out;
  auto text = ReadText("/proc/net/dev");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The kernel pads names with leading spaces, which would break the lookup by interface name.
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    // Ten columns reach just as far as the transmitted packets: eight for receive, then two for
    // transmit.
    std::uint64_t v[10] = {};
    for (auto& x : v) fields >> x;
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets
    out[name] = {v[0], v[8], v[1], v[9]};
  }
  return out;
}

}  // namespace

tovra::Result<std::vector<Network>> ReadNetworks() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tovra::Fail("cannot list the network interfaces");
  auto counters = Counters();
  std::vector<Network> out;
  std::time_t now = std::time(nullptr);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (!GlobalUnicast(ntohl(in->sin_addr.s_addr))) continue;
    std::string name = a->ifa_name;
    bool seen = false;
    for (const Network& n : out) seen = seen || n.Interface == name;
    if (seen) continue;  // the first such address of each interface
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    // An interface without a counter line, such as an alias label, gets zeros from operator[].
    out.push_back({name, ip, counters[name], now});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace sys
