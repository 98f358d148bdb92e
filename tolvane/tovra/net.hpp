// The robot's own IPv4 address and the program's folder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// One network interface as the system lists it, with its addresses in the order given
// (4-byte IPv4 or 16-byte IPv6 addresses).
struct NetInterface {
  bool Up = false;
  bool Loopback = false;
  std::vector<std::vector<std::uint8_t>> Addrs;
};

// The interfaces in the system's order; empty when they cannot be listed.
std::vector<NetInterface> ListInterfaces();

// The first non-loopback IPv4 address (plain or IPv4-mapped) of the first interface that is up
// and no loopback interface, as dotted decimal; empty when there is none.
std::string FirstInternalIp(std::span<const NetInterface> interfaces);

// FirstInternalIp of this host's interfaces.
std::string InternalIp();
std::string GetLocalIp();

// The absolute, cleaned folder of `argv0` taken against the current working directory
// ("." for a bare name); empty when a relative path meets an unreadable working directory.
std::string ProgramDir(std::string_view argv0);

// ProgramDir of the path by which this program was started (its first argument, as the
// kernel keeps it), taken against the working directory at the time of the call.
std::string GetExeDir();

}  // namespace tovra
