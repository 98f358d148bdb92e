// The Linux system-statistics reader: one reading of each part, or the error that stopped it.
// JSON field names are the reader's own; times are Unix seconds of the reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace sys {

struct LoggedInUser {
  std::string Username;
  std::string RemoteHost;
  std::string LoggedInTime;  // RFC 3339
  static constexpr auto Fields() {
    using Self = LoggedInUser;
    return std::tuple{TOVRA_FIELD(Username, "Username"), TOVRA_FIELD(RemoteHost, "RemoteHost"),
                      TOVRA_FIELD(LoggedInTime, "LoggedInTime")};
  }
};

struct SystemInfo {
  std::string HostName;
  std::string OS;            // the system's pretty name
  std::string Kernel;        // kernel version
  std::string UpTime;        // 5h3m12s
  std::string LastBootDate;  // RFC 3339, to the second
  std::vector<LoggedInUser> LoggedInUsers;
  std::int64_t Time = 0;
  std::string TimeZone;  // Asia/Shanghai
  static constexpr auto Fields() {
    using Self = SystemInfo;
    return std::tuple{TOVRA_FIELD(HostName, "HostName"),         TOVRA_FIELD(OS, "OS"),
                      TOVRA_FIELD(Kernel, "Kernel"),             TOVRA_FIELD(UpTime, "UpTime"),
                      TOVRA_FIELD(LastBootDate, "LastBootDate"), TOVRA_FIELD(LoggedInUsers, "LoggedInUsers"),
                      TOVRA_FIELD(Time, "Time"),                 TOVRA_FIELD(TimeZone, "TimeZone")};
  }
};

struct CPUInfo {
  int LoadAvg = 0;             // busy percent of all cores over the sample
  std::vector<int> CoreAvg;    // the same per core
  std::string Model;
  int NoOfCores = 0;
  std::string Freq;   // "1800 MHz"
  std::string Cache;  // "512 KB"
  std::int64_t Time = 0;
  static constexpr auto Fields() {
    using Self = CPUInfo;
    return std::tuple{TOVRA_FIELD(LoadAvg, "LoadAvg"), TOVRA_FIELD(CoreAvg, "CoreAvg"),
                      TOVRA_FIELD(Model, "Model"),     TOVRA_FIELD(NoOfCores, "NoOfCores"),
                      TOVRA_FIELD(Freq, "Freq"),       TOVRA_FIELD(Cache, "Cache"),
                      TOVRA_FIELD(Time, "Time")};
  }
};

struct MemoryInfo {
  double PercentageUsed = 0;
  std::uint64_t Available = 0, Free = 0, Used = 0, Total = 0;  // in Unit
  std::int64_t Time = 0;
  std::string Unit = "MB";
  static constexpr auto Fields() {
    using Self = MemoryInfo;
    return std::tuple{TOVRA_FIELD(PercentageUsed, "PercentageUsed"), TOVRA_FIELD(Available, "Available"),
                      TOVRA_FIELD(Free, "Free"),   TOVRA_FIELD(Used, "Used"),
                      TOVRA_FIELD(Total, "Total"), TOVRA_FIELD(Time, "Time"),
                      TOVRA_FIELD(Unit, "Unit")};
  }
};

struct SwapInfo {
  double PercentageUsed = 0;
  std::uint64_t Free = 0, Used = 0, Total = 0;  // in Unit
  std::int64_t Time = 0;
  std::string Unit = "MB";
  static constexpr auto Fields() {
    using Self = SwapInfo;
    return std::tuple{TOVRA_FIELD(PercentageUsed, "PercentageUsed"), TOVRA_FIELD(Free, "Free"),
                      TOVRA_FIELD(Used, "Used"), TOVRA_FIELD(Total, "Total"),
                      TOVRA_FIELD(Time, "Time"), TOVRA_FIELD(Unit, "Unit")};
  }
};

struct DiskUsage {
  std::uint64_t Size = 0, Used = 0, Available = 0;  // bytes
  std::string Usage;                                 // "42%"
  std::string Unit = "B";
  static constexpr auto Fields() {
    using Self = DiskUsage;
    return std::tuple{TOVRA_FIELD(Size, "Size"), TOVRA_FIELD(Used, "Used"), TOVRA_FIELD(Available, "Available"),
                      TOVRA_FIELD(Usage, "Usage"), TOVRA_FIELD(Unit, "Unit")};
  }
};

struct InodeUsage {
  std::uint64_t Inodes = 0, Available = 0, Used = 0;
  std::string Usage;
  static constexpr auto Fields() {
    using Self = InodeUsage;
    return std::tuple{TOVRA_FIELD(Inodes, "Inodes"), TOVRA_FIELD(Available, "Available"),
                      TOVRA_FIELD(Used, "Used"), TOVRA_FIELD(Usage, "Usage")};
  }
};

struct Disk {
  std::string FileSystem, Type, MountedOn;
  DiskUsage Usage;
  InodeUsage Inodes;
  std::int64_t Time = 0;
  static constexpr auto Fields() {
    using Self = Disk;
    return std::tuple{TOVRA_FIELD(FileSystem, "FileSystem"), TOVRA_FIELD(Type, "Type"),
                      TOVRA_FIELD(MountedOn, "MountedOn"),   TOVRA_FIELD(Usage, "Usage"),
                      TOVRA_FIELD(Inodes, "Inodes"),         TOVRA_FIELD(Time, "Time")};
  }
};

struct NetworkUsage {
  std::uint64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0;  // since boot
  static constexpr auto Fields() {
    using Self = NetworkUsage;
    return std::tuple{TOVRA_FIELD(RxBytes, "RxBytes"), TOVRA_FIELD(TxBytes, "TxBytes"),
                      TOVRA_FIELD(RxPackets, "RxPackets"), TOVRA_FIELD(TxPackets, "TxPackets")};
  }
};

struct Network {
  std::string Interface, Ip;
  NetworkUsage Usage;
  std::int64_t Time = 0;
  static constexpr auto Fields() {
    using Self = Network;
    return std::tuple{TOVRA_FIELD(Interface, "Interface"), TOVRA_FIELD(Ip, "Ip"), TOVRA_FIELD(Usage, "Usage"),
                      TOVRA_FIELD(Time, "Time")};
  }
};

struct ProcessUsage {
  int Pid = 0;
  std::string ExecPath;  // the command line
  std::string User;
  double CPUUsage = 0;  // percent
  double MemUsage = 0;  // percent
  static constexpr auto Fields() {
    using Self = ProcessUsage;
    return std::tuple{TOVRA_FIELD(Pid, "Pid"), TOVRA_FIELD(ExecPath, "ExecPath"), TOVRA_FIELD(User, "User"),
                      TOVRA_FIELD(CPUUsage, "CPUUsage"), TOVRA_FIELD(MemUsage, "MemUsage")};
  }
};

tovra::Result<SystemInfo> ReadSystem();
// Samples the processor counters over `sample`.
tovra::Result<CPUInfo> ReadCPU(std::chrono::milliseconds sample = std::chrono::milliseconds(300));
tovra::Result<MemoryInfo> ReadMemory();
tovra::Result<SwapInfo> ReadSwap();
// Mounted file systems other than tmpfs, devtmpfs and udev.
tovra::Result<std::vector<Disk>> ReadDisks();
// Interfaces with a global IPv4 address.
tovra::Result<std::vector<Network>> ReadNetworks();

// Every process: its share of the processor over its life so far, and of the memory.
tovra::Result<std::vector<ProcessUsage>> ReadProcesses();
enum class TopBy { CPU, Memory };
// The `count` processes with the highest share, highest first.
std::vector<ProcessUsage> Top(std::vector<ProcessUsage> processes, TopBy by, std::size_t count = 10);

}  // namespace sys
