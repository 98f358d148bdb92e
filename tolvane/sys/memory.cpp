/*
 * Reports memory and swap from /proc/meminfo, turning its KiB figures into MiB by whole division.
 * Each call takes a fresh reading through MemInfo. Memory counts as used when it is not available,
 * so reclaimable cache is not included.
 */
#include "sys/proc.hpp"
#include "sys/stats.hpp"

namespace sys {
namespace {

constexpr std::uint64_t kKiBPerMB = 1024;

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

tovra::Result<std::map<std::string, std::uint64_t>> MemInfo() {
  auto text = ReadText("/proc/meminfo");
  if (!text) return tovra::Fail(text.error());
  return ParseKeyNumbers(*text);
}

}  // namespace

tovra::Result<MemoryInfo> ReadMemory() {
  auto m = MemInfo();
  if (!m) return tovra::Fail(m.error());
  std::uint64_t total = (*m)["MemTotal"];
  if (total == 0) return tovra::Fail("no MemTotal in /proc/meminfo");
  std::uint64_t free = (*m)["MemFree"];
  // Older kernels have no MemAvailable; free memory plus buffers and page cache approximates it.
  std::uint64_t available =
      m->contains("MemAvailable") ? (*m)["MemAvailable"] : free + (*m)["Buffers"] + (*m)["Cached"];
  // Keeps the unsigned total - available below from wrapping.
  available = std::min(available, total);
  MemoryInfo info;
  info.Total = total / kKiBPerMB;
  info.Free = free / kKiBPerMB;
  info.Available = available / kKiBPerMB;
  info.Used = (total - available) / kKiBPerMB;
  info.PercentageUsed = Percent(total - available, total);
  info.Time = std::time(nullptr);
  return info;
}

tovra::Result<SwapInfo> ReadSwap() {
  auto m = MemInfo();
  if (!m) return tovra::Fail(m.error());
  // Unlike a missing MemTotal, 0 is normal here: a machine without swap reports zeros, and Percent
  // avoids the division.
  std::uint64_t total = (*m)["SwapTotal"];
  std::uint64_t free = std::min((*m)["SwapFree"], total);
  SwapInfo info;
  info.Total = total / kKiBPerMB;
  info.Free = free / kKiBPerMB;
  info.Used = (total - free) / kKiBPerMB;
  info.PercentageUsed = Percent(total - free, total);
  info.Time = std::time(nullptr);
  return info;
}

}  // namespace sys
