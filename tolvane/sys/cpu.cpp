/*
 * Measures processor load and describes the processor from /proc and /sys. The kernel's counters
 * accumulate from boot, so ReadCPU takes two readings, sleeps for `sample` between them and turns
 * the differences into percentages. Only failing to get those counters makes it fail; missing
 * descriptive data leaves empty text or "0 MHz".
 */
#include <cmath>
#include <sstream>
#include <thread>

#include "sys/proc.hpp"
#include "sys/stats.hpp"
#include "tovra/format.hpp"

namespace sys {
namespace {

struct Ticks {
  std::uint64_t busy = 0, total = 0;
};

// The "cpu" line first, then one per core.
tovra::Result<std::vector<Ticks>> ReadTicks() {
  auto text = ReadText("/proc/stat");
  if (!text) return tovra::Fail(text.error());
  std::vector<Ticks> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu")) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // user nice system idle iowait irq softirq steal; guest time is inside user already.
    std::uint64_t v[8] = {};
    // A line with fewer columns leaves the remaining entries at 0.
    for (auto& x : v) fields >> x;
    Ticks t;
    for (auto x : v) t.total += x;
    // Idle and iowait are not work: user 10, system 5, idle 80 and iowait 5 give total 100 and
    // busy 15.
    t.busy = t.total - v[3] - v[4];
    out.push_back(t);
  }
  if (out.empty()) return tovra::Fail("no processor counters in /proc/stat");
  return out;
}

// Counters that stand still or go back give 0 instead of a division by zero or an unsigned wrap.
// Busy going from 100 to 130 while total goes from 1000 to 1120 gives 25.
int BusyPercent(const Ticks& a, const Ticks& b) {
  if (b.total <= a.total) return 0;
  double busy = static_cast<double>(b.busy - std::min(b.busy, a.busy));
  return static_cast<int>(std::lround(busy * 100.0 / static_cast<double>(b.total - a.total)));
}

// Returns the first match, so core 0 speaks for all cores. The key must match exactly, case
// included.
std::string CpuInfoValue(const std::string& cpuinfo, const std::string& key) {
  std::istringstream in(cpuinfo);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (tovra::TrimSpace(line.substr(0, colon)) == key) return tovra::TrimSpace(line.substr(colon + 1));
  }
  return "";
}

std::string Frequency(const std::string& cpuinfo) {
  if (auto khz = ReadText("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
    // The kernel reports kHz here: 2400000 becomes "2400 MHz".
    return std::to_string(std::strtoull(khz->c_str(), nullptr, 10) / 1000) + " MHz";
  }
  std::string mhz = CpuInfoValue(cpuinfo, "cpu MHz");
  return std::to_string(std::lround(std::strtod(mhz.c_str(), nullptr))) + " MHz";
}

// The cache size cpuinfo reports, else the size of core 0's last cache level.
std::string CacheSize(const std::string& cpuinfo) {
  if (std::string size = CpuInfoValue(cpuinfo, "cache size"); !size.empty()) return size;
  std::string best;
  int best_level = -1;
  for (int i = 0; i < 8; ++i) {
    std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
    auto level = ReadText(dir + "level");
    auto size = ReadText(dir + "size");
    if (!level || !size) continue;
    int l = std::atoi(level->c_str());
    // Strictly greater, so the first entry of the highest level wins.
    if (l > best_level) {
      best_level = l;
      best = tovra::TrimSpace(*size);
    }
  }
  if (best.ends_with('K')) return best.substr(0, best.size() - 1) + " KB";
  if (best.ends_with('M')) return best.substr(0, best.size() - 1) + " MB";
  return best;
}

}  // namespace

tovra::Result<CPUInfo> ReadCPU(std::chrono::milliseconds sample) {
  auto first = ReadTicks();
  if (!first) return tovra::Fail(first.error());
  std::this_thread::sleep_for(sample);
  auto second = ReadTicks();
  if (!second) return tovra::Fail(second.error());
  CPUInfo info;
  info.LoadAvg = BusyPercent((*first)[0], (*second)[0]);
  // Cores are paired by position after the total at index 0; the double bound covers a core going
  // on or offline during the sleep.
  for (std::size_t i = 1; i < second->size() && i < first->size(); ++i) {
    info.CoreAvg.push_back(BusyPercent((*first)[i], (*second)[i]));
  }
  info.NoOfCores = static_cast<int>(second->size() - 1);
  std::string cpuinfo = ReadText("/proc/cpuinfo").value_or("");
  // The field's name differs between architectures; the first non-empty one wins.
  for (const char* key : {"model name", "Model", "Hardware", "Processor", "cpu model"}) {
    info.Model = CpuInfoValue(cpuinfo, key);
    if (!info.Model.empty()) break;
  }
  info.Freq = Frequency(cpuinfo);
  info.Cache = CacheSize(cpuinfo);
  info.Time = std::time(nullptr);
  return info;
}

}  // namespace sys
