/*
 * Gathers the readings one after another into a single record; Put drops a failed part's error and
 * leaves its slot empty.
 */
#include "sys/sys.hpp"

namespace sys {
namespace {

template <class T>
void Put(std::optional<T>& slot, tovra::Result<T> part) {
  if (part) slot = std::move(*part);
}

}  // namespace

SysInfo GetSysInfo() {
  SysInfo info;
  Put(info.system, ReadSystem());
  Put(info.cpu, ReadCPU());
  Put(info.memory, ReadMemory());
  Put(info.swap, ReadSwap());
  Put(info.disks, ReadDisks());
  Put(info.networks, ReadNetworks());
  if (auto processes = ReadProcesses()) {
    // This call copies the list because the next ranking needs it whole.
    info.topCpu = Top(*processes, TopBy::CPU);
    info.topMemory = Top(std::move(*processes), TopBy::Memory);
  }
  Put(info.npu, GetNpuInfo());
  Put(info.rga, GetRgaInfo());
  return info;
}

}  // namespace sys
