/*
 * Turns the numeric directories of /proc into usage records and ranks such records by share.
 * ReadProcesses first takes the uptime and total memory that the percentages are measured against,
 * then combines the stat, status and cmdline files of each process. Top works on any list of these
 * records and does no reading, so one scan can serve several rankings.
 */
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "sys/proc.hpp"
#include "sys/stats.hpp"

namespace sys {
namespace {

// Looks the name up once per uid and keeps it in the caller's cache, which lives for one scan. A
// uid without an account, or one whose lookup fails, is shown as its number.
std::string UserName(uid_t uid, std::map<uid_t, std::string>& cache) {
  if (auto it = cache.find(uid); it != cache.end()) return it->second;
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  std::string name = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found ? pw.pw_name : std::to_string(uid);
  cache[uid] = name;
  return name;
}

}  // namespace

tovra::Result<std::vector<ProcessUsage>> ReadProcesses() {
  auto uptime_text = ReadText("/proc/uptime");
  auto mem_text = ReadText("/proc/meminfo");
  if (!uptime_text) return tovra::Fail(uptime_text.error());
  if (!mem_text) return tovra::Fail(mem_text.error());
  double uptime = std::strtod(uptime_text->c_str(), nullptr);
  double mem_total = static_cast<double>(ParseKeyNumbers(*mem_text)["MemTotal"]) * 1024.0;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  DIR* proc = opendir("/proc");
  if (proc == nullptr) return tovra::Fail("cannot list /proc");
  std::vector<ProcessUsage> out;
  std::map<uid_t, std::string> users;
  while (dirent* e = readdir(proc)) {
    std::string pid = e->d_name;
    // /proc also holds entries such as "meminfo"; only names made wholly of digits are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string dir = "/proc/" + pid + "/";
    auto stat = ReadText(dir + "stat");
    auto status = ReadText(dir + "status");
    if (!stat || !status) continue;  // ended meanwhile
    // The name in parentheses may hold blanks and parentheses: fields start after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Field N of stat sits at f[N - 3], so the highest index used below, f[21], needs 22 entries.
    if (f.size() < 22) continue;
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24.
    double cpu_seconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
    // starttime counts ticks since boot: with uptime 1000 s, 100 ticks a second and a start at
    // 40000, the age is 600 s.
    double age = uptime - std::strtod(f[19].c_str(), nullptr) / ticks;
    double rss = std::strtod(f[21].c_str(), nullptr) * page;

    ProcessUsage p;
    p.Pid = std::atoi(pid.c_str());
    // 30 CPU seconds over an age of 600 s give 5 percent. Threads running in parallel can take the
    // figure above 100.
    p.CPUUsage = age > 0 ? cpu_seconds * 100.0 / age : 0.0;
    p.MemUsage = mem_total > 0 ? rss * 100.0 / mem_total : 0.0;
    // Arguments in cmdline are separated and ended by NUL bytes: the trailing ones go first so
    // that they don't become blanks. Kernel threads have an empty cmdline and show their stat name
    // in brackets.
    std::string cmdline = ReadText(dir + "cmdline").value_or("");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.empty()) cmdline = "[" + stat->substr(stat->find('(') + 1, close - stat->find('(') - 1) + "]";
    p.ExecPath = cmdline;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Uid:")) {
        // The first number after "Uid:" is the real uid; strtoul skips the tab before it and stops
        // at the next.
        p.User = UserName(static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10)), users);
        break;
      }
    }
    out.push_back(std::move(p));
  }
  closedir(proc);
  return out;
}

std::vector<ProcessUsage> Top(std::vector<ProcessUsage> processes, TopBy by, std::size_t count) {
  auto share = [by](const ProcessUsage& p) { return by == TopBy::CPU ? p.CPUUsage : p.MemUsage; };
  // The stable sort keeps processes with equal shares in their incoming order.
  std::stable_sort(processes.begin(), processes.end(),
                   [&](const ProcessUsage& a, const ProcessUsage& b) { return share(a) > share(b); });
  if (processes.size() > count) processes.resize(count);
  return processes;
}

}  // namespace sys
