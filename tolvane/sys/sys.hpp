// System information of the robot computer for the dashboard, and the load of the board's NPU
// and RGA units.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/stats.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace sys {

struct Scheduler {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t Load = 0;
  static constexpr auto Fields() {
    using Self = Scheduler;
    return std::tuple{TOVRA_FIELD(Index, "index"), TOVRA_FIELD(Name, "name"), TOVRA_FIELD(Load, "load")};
  }
};

// A process using the RGA (not a child process).
struct Process {
  std::int64_t Pid = 0;
  std::string Name;
  static constexpr auto Fields() {
    using Self = Process;
    return std::tuple{TOVRA_FIELD(Pid, "pid"), TOVRA_FIELD(Name, "name")};
  }
};

// The RGA load; a list without entries is written as null.
struct Result {
  std::optional<std::vector<Scheduler>> Schedulers;
  std::optional<std::vector<Process>> Processes;
  static constexpr auto Fields() {
    using Self = Result;
    return std::tuple{TOVRA_FIELD(Schedulers, "schedulers"), TOVRA_FIELD(Processes, "processes")};
  }
};

// "Core0" -> load in percent.
using NpuLoad = std::map<std::string, std::int32_t>;

// One key per part that could be read; a part that failed is left out. The members are in the
// ascending order of their keys, so the JSON object is too, and the records inside keep the
// order of their own fields.
struct SysInfo {
  std::optional<CPUInfo> cpu;
  std::optional<std::vector<Disk>> disks;
  std::optional<MemoryInfo> memory;
  std::optional<std::vector<Network>> networks;
  std::optional<NpuLoad> npu;
  std::optional<Result> rga;
  std::optional<SwapInfo> swap;
  std::optional<SystemInfo> system;
  std::optional<std::vector<ProcessUsage>> topCpu;
  std::optional<std::vector<ProcessUsage>> topMemory;
  static constexpr auto Fields() {
    using Self = SysInfo;
    return std::tuple{TOVRA_FIELD(cpu, "cpu").OmitEmpty(),       TOVRA_FIELD(disks, "disks").OmitEmpty(),
                      TOVRA_FIELD(memory, "memory").OmitEmpty(), TOVRA_FIELD(networks, "networks").OmitEmpty(),
                      TOVRA_FIELD(npu, "npu").OmitEmpty(),       TOVRA_FIELD(rga, "rga").OmitEmpty(),
                      TOVRA_FIELD(swap, "swap").OmitEmpty(),     TOVRA_FIELD(system, "system").OmitEmpty(),
                      TOVRA_FIELD(topCpu, "topCpu").OmitEmpty(), TOVRA_FIELD(topMemory, "topMemory").OmitEmpty()};
  }
};

// Reads the parts in the order system, cpu (a 300 ms sample), memory, swap, disks, networks,
// topCpu, topMemory, then the two board probes. Never fails.
SysInfo GetSysInfo();

// The NPU load from /sys/kernel/debug/rknpu/load.
tovra::Result<NpuLoad> GetNpuInfo();
tovra::Result<NpuLoad> parseDynamicNpuLoad(std::string_view text);

// The RGA load from /sys/kernel/debug/rkrga/load.
tovra::Result<Result> GetRgaInfo();
Result parseRgaLoad(std::string_view text);

}  // namespace sys
