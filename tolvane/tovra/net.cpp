/*
 * Finds an IPv4 address of this host and the folder its program was started from. ListInterfaces
 * merges the system's entries into one record per interface name, and FirstInternalIp picks an
 * address from such a list. GetExeDir passes the first program argument to ProgramDir, which makes
 * it absolute and cleans it as text, without resolving symbolic links. Nothing is kept between
 * calls, so each call sees the current state.
 */
#include "tovra/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace tovra {
namespace {

// The IPv4 address in `addr` (plain, or IPv4-mapped IPv6), or empty.
std::vector<std::uint8_t> AsIPv4(const std::vector<std::uint8_t>& addr) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (addr.size() == 4) return addr;
  if (addr.size() == 16 && std::memcmp(addr.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return {addr.begin() + 12, addr.end()};
  }
  return {};
}

// Lexical cleaning of an absolute path: no empty, "." or ".." elements, no trailing slash.
std::string CleanAbsolute(std::string_view path) {
  // The parts are views into the text behind `path`, which must outlive this call. For
  // "/a/./b//../c" the list becomes a, b, loses b at "..", then gains c: "/a/c".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is no parent to go back to, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::vector<NetInterface> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs groups entries by family; the first entry of each name gives the system's order.
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> slot;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // Indexes stay valid while `out` grows, where pointers would not. A later entry of a known
    // name adds its address to the first record.
    auto [it, added] = slot.try_emplace(a->ifa_name, out.size());
    if (added) {
      out.push_back(NetInterface{.Up = (a->ifa_flags & IFF_UP) != 0, .Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    NetInterface& ni = out[it->second];
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      ni.Addrs.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      ni.Addrs.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string FirstInternalIp(std::span<const NetInterface> interfaces) {
  for (const NetInterface& ni : interfaces) {
    if (!ni.Up || ni.Loopback) continue;
    for (const auto& addr : ni.Addrs) {
      std::vector<std::uint8_t> v4 = AsIPv4(addr);
      if (v4.empty() || v4[0] == 127) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
             std::to_string(v4[3]);
    }
  }
  return "";
}

std::string InternalIp() { return FirstInternalIp(ListInterfaces()); }

std::string GetLocalIp() { return InternalIp(); }

std::string ProgramDir(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  // "/opt/x" gives "/opt", "/x" gives "/", and a bare "x" gives "."; `dir` is never empty, so
  // front() below is valid.
  std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(argv0.substr(0, slash));
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
    dir = std::string(cwd) + "/" + dir;
  }
  return CleanAbsolute(dir);
}

std::string GetExeDir() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  // The kernel separates the arguments with NUL bytes, so this reads just the first one.
  std::getline(in, argv0, '\0');
  return ProgramDir(argv0);
}

}  // namespace tovra
