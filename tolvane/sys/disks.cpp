/*
 * Lists mounted file systems with their block and inode usage. ReadDisks walks the mounts visible
 * to this process and asks statvfs about each one. An entry that cannot be queried is left out
 * without failing the whole list.
 */
#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <set>

#include "sys/stats.hpp"

namespace sys {
namespace {

// As df shows it: used / (used + available), rounded up.
std::string UsagePercent(std::uint64_t used, std::uint64_t available) {
  std::uint64_t whole = used + available;
  if (whole == 0) return "-";
  // Adding whole - 1 rounds the division up: 1 used and 2 available give 102 / 3, so "34%".
  return std::to_string((used * 100 + whole - 1) / whole) + "%";
}

}  // namespace

tovra::Result<std::vector<Disk>> ReadDisks() {
  FILE* mounts = setmntent("/proc/self/mounts", "r");
  if (mounts == nullptr) return tovra::Fail("cannot read /proc/self/mounts");
  static const std::set<std::string> skipped = {"tmpfs", "devtmpfs", "udev"};
  std::vector<Disk> disks;
  std::time_t now = std::time(nullptr);
  mntent entry{};
  char buf[4096];
  while (getmntent_r(mounts, &entry, buf, sizeof buf) != nullptr) {
    if (skipped.contains(entry.mnt_type) || skipped.contains(entry.mnt_fsname)) continue;
    struct statvfs st {};
    // Pseudo file systems (proc, sysfs, cgroup...) have no blocks.
    if (statvfs(entry.mnt_dir, &st) != 0 || st.f_blocks == 0) continue;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
    std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    Disk d;
    d.FileSystem = entry.mnt_fsname;
    d.Type = entry.mnt_type;
    d.MountedOn = entry.mnt_dir;
    std::uint64_t used_blocks = st.f_blocks - std::min<std::uint64_t>(st.f_bfree, st.f_blocks);
    d.Usage.Size = st.f_blocks * unit;
    d.Usage.Used = used_blocks * unit;
    // Leaves out blocks reserved for root, so Used plus Available can be less than Size.
    d.Usage.Available = st.f_bavail * unit;
    d.Usage.Usage = UsagePercent(used_blocks, st.f_bavail);
    std::uint64_t used_inodes = st.f_files - std::min<std::uint64_t>(st.f_ffree, st.f_files);
    d.Inodes.Inodes = st.f_files;
    d.Inodes.Available = st.f_favail;
    d.Inodes.Used = used_inodes;
    // File systems that report no inodes show "-".
    d.Inodes.Usage = UsagePercent(used_inodes, st.f_favail);
    d.Time = now;
    disks.push_back(std::move(d));
  }
  endmntent(mounts);
  return disks;
}

}  // namespace sys
