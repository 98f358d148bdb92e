/*
 * Reads whole files, picks numbers out of "key: value" text and formats local times, using nothing
 * but the arguments, the file system and the process time zone.
 */
#include "sys/proc.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sys {

tovra::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tovra::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::uint64_t> ParseKeyNumbers(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    std::uint64_t n = 0;
    // Extraction skips the blanks and stops at the unit: "MemTotal:  2048 kB" stores 2048; a value
    // not starting with a number adds no key.
    if (value >> n) out[line.substr(0, colon)] = n;
  }
  return out;
}

std::string RFC3339(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s(text, n);
  // strftime writes the offset as "+0800"; the colon goes before its last two digits.
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace sys
