/*
 * Describes the host: its name, system, kernel, uptime, time zone and logged-in users. ReadSystem
 * stops with an error when the host name, kernel version or uptime can't be read, while the system
 * name and time zone fall back to "" and "UTC".
 */
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "sys/proc.hpp"
#include "sys/stats.hpp"
#include "tovra/format.hpp"

namespace sys {
namespace {

std::string PrettyName() {
  // The second path is tried when the first can't be read and also when it has no PRETTY_NAME
  // line.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = ReadText(path);
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string value = line.substr(12);
      // Strips one matching pair of quotes; the size check keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return "";
}

std::string TimeZoneName() {
  // The TZ variable wins over the system files, as it does in the C library; a leading colon is
  // not part of the name.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
  if (auto text = ReadText("/etc/timezone")) {
    std::string name = tovra::TrimSpace(*text);
    if (!name.empty()) return name;
  }
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // 9 is the length of "zoneinfo/": a link to "/usr/share/zoneinfo/Asia/Shanghai" gives
  // "Asia/Shanghai".
  if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) return target.substr(at + 9);
  return "UTC";
}

std::vector<LoggedInUser> Users() {
  // The utmp walk keeps its place in the C library: one walker at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<LoggedInUser> users;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // utmp text fields carry no terminating NUL when completely filled, so the length is bounded
    // by the field size.
    users.push_back({std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)),
                     std::string(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host)),
                     RFC3339(static_cast<std::time_t>(u->ut_tv.tv_sec))});
  }
  endutxent();
  return users;
}

}  // namespace

tovra::Result<SystemInfo> ReadSystem() {
  SystemInfo info;
  char host[256] = {};
  // The last byte of the zeroed buffer is withheld, so host ends in NUL even if the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return tovra::Fail("cannot read the host name");
  info.HostName = host;
  info.OS = PrettyName();
  utsname uts{};
  if (uname(&uts) != 0) return tovra::Fail("cannot read the kernel version");
  info.Kernel = uts.release;
  auto uptime_text = ReadText("/proc/uptime");
  if (!uptime_text) return tovra::Fail(uptime_text.error());
  double uptime = std::strtod(uptime_text->c_str(), nullptr);
  std::time_t now = std::time(nullptr);
  // The fraction is dropped, so UpTime and LastBootDate are derived from the same whole seconds.
  auto up = std::chrono::seconds(static_cast<std::int64_t>(uptime));
  info.UpTime = tovra::DurationString(up);
  info.LastBootDate = RFC3339(now - static_cast<std::time_t>(up.count()));
  info.LoggedInUsers = Users();
  info.Time = now;
  info.TimeZone = TimeZoneName();
  return info;
}

}  // namespace sys
