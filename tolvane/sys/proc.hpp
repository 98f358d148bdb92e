// Small readers shared by the statistics parts.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "tovra/error.hpp"

namespace sys {

// The whole text of a file (also of /proc files, which report no size).
tovra::Result<std::string> ReadText(const std::string& path);
// "Key:   value kB" lines as key -> first number of the value (/proc/meminfo).
std::map<std::string, std::uint64_t> ParseKeyNumbers(const std::string& text);
// RFC 3339 in the local zone, to the second: 2026-04-27T14:11:34+08:00 (Z for UTC).
std::string RFC3339(std::time_t t);

}  // namespace sys
