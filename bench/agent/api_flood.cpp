// The real agent while clients flood its HTTP API with request heads that never end.
// First with its descriptors capped at 1,024: 1,100 slow-header connections (one header line
// every 3 s) and 16 connections sending 8 KB header lines as fast as they are read, for 25 s;
// meanwhile the platform goes away and listens again 2 s later. Then, without the cap, 20,000
// slow-header connections. Prints the agent's threads, memory, the time until the platform is
// dialled again and the time of a system-info GET, and fails when one misses its bound.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.hpp"
#include "head_flood.hpp"
#include "proc_status.hpp"
#include "support/platform.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench_agent::StatusKb;
using bench_agent::Threads;

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto state = line.rfind(") ");
  return state != std::string::npos && line.size() > state + 2 && line[state + 2] != 'Z';
}

// An agent that grows past this is ended: an unbounded one would take the machine.
constexpr long kMostRssKb = 2L * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A network namespace of the benchmark's own, with its loopback up, when it may make one: the
// flood's thousands of connections then meet no other program on this machine.
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

// The agent on the example configuration, its platform link to `platform`.
class Agent {
 public:
  Agent(const fs::path& dir, support::Platform& platform)
      : process_({"-w", dir.string()}, dir,
                 {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                  {"FASTRTPS_DEFAULT_PROFILES_FILE", TOLVANE_SOURCE_DIR "/etc/fastdds_loopback_profiles.xml"}}) {}
  agent_test::AgentProcess& Process() { return process_; }
  pid_t Pid() const { return process_.Pid(); }
  // The API's port, from the server's start line.
  int Port() {
    const std::string line = "⇨ http server started on 127.0.0.1:";
    if (!process_.WaitForOutput(line, 30s)) return 0;
    const std::string out = process_.Out();
    return std::stoi(out.substr(out.find(line) + line.size()));
  }

 private:
  agent_test::AgentProcess process_;
};

// The time of GET /web/dashboard/system/info, or nothing when it was not answered 200 in 10 s.
std::optional<double> SystemInfo(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10s);
  client.set_read_timeout(10s);
  const auto start = Clock::now();
  auto res = client.Get("/web/dashboard/system/info");
  if (!res || res->status != 200) return std::nullopt;
  return Seconds(Clock::now() - start);
}

struct Peak {
  long threads = 0, rss_kb = 0;
  void Sample(pid_t pid) {
    threads = std::max(threads, Threads(pid));
    rss_kb = std::max(rss_kb, StatusKb(pid, "VmRSS"));
  }
};

class Figures {
 public:
  void Check(const char* name, bool ok, const std::string& value, const char* bound) {
    std::printf("  %-44s %14s  %-8s %s\n", name, value.c_str(), bound, ok ? "ok" : "MISSED");
    failed_ |= !ok;
  }
  void Time(const char* name, std::optional<double> seconds, double bound) {
    char value[32], limit[32];
    if (seconds) std::snprintf(value, sizeof value, "%.2f s", *seconds);
    std::snprintf(limit, sizeof limit, "< %g s", bound);
    Check(name, seconds && *seconds < bound, seconds ? value : "never", limit);
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Phase one: the capped agent, the mixed flood for 25 s, the platform away for 2 s from 5 s on.
void CappedFlood(const fs::path& dir, Figures& figures) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  Agent agent(dir, platform);
  const rlimit cap{1024, 1024};
  if (::prlimit(agent.Pid(), RLIMIT_NOFILE, &cap, nullptr) != 0) std::perror("prlimit");
  const int port = agent.Port();
  if (port == 0 || !platform.WaitForConnections(1, 30s)) {
    std::fprintf(stderr, "the agent did not start:\n%s%s\n", agent.Process().Out().c_str(),
                 agent.Process().Err().c_str());
    figures.Check("agent started", false, "no", "");
    return;
  }
  const long rss_before = StatusKb(agent.Pid(), "VmRSS");
  const long threads_before = Threads(agent.Pid());
  std::printf("capped at 1024 descriptors: %ld threads, rss %ld kB before; GET %.2f s\n", threads_before, rss_before,
              SystemInfo(port).value_or(-1));
  Peak peak;
  std::optional<double> redial;
  {
    std::optional<bench_agent::HeadFlood> flood;
    flood.emplace(bench_agent::HeadFloodOptions{.port = port, .slow = 1100, .floods = 16});
    const auto start = Clock::now();
    bool killed = false, restarted = false;
    Clock::time_point listening;
    int dialled_before = 0;
    std::printf("%6s %8s %10s %10s %8s\n", "s", "threads", "rss kB", "opened", "ended");
    for (int tick = 0; Clock::now() < start + 25s; ++tick) {
      std::this_thread::sleep_for(100ms);
      peak.Sample(agent.Pid());
      if (peak.rss_kb > kMostRssKb) {
        std::printf("the agent's memory passed %ld MB: killed\n", kMostRssKb / 1024);
        agent.Process().Signal(SIGKILL);
        break;
      }
      const auto at = Clock::now() - start;
      if (!killed && at >= 5s) {
        dialled_before = platform.Connections();
        platform.Kill();
        killed = true;
      }
      if (killed && !restarted && at >= 7s) {
        if (std::getenv("BENCH_SS")) std::system(("ss -tanoe | grep -w " + std::to_string(platform.Port())).c_str());
        platform.Restart();
        listening = Clock::now();
        restarted = true;
      }
      if (restarted && !redial && platform.Connections() > dialled_before) redial = Seconds(Clock::now() - listening);
      if (tick % 50 == 0) {
        std::printf("%6.0f %8ld %10ld %10zu %8zu\n", Seconds(at), Threads(agent.Pid()), StatusKb(agent.Pid(), "VmRSS"),
                    flood->Opened(), flood->Ended());
        std::fflush(stdout);
      }
    }
    // Not dialled again during the flood: waited for a while longer without it.
    flood.reset();
    if (!redial && platform.WaitForConnections(dialled_before + 1, 20s)) redial = Seconds(Clock::now() - listening);
  }
  const auto get = SystemInfo(port);
  figures.Check("agent alive", Alive(agent.Pid()), Alive(agent.Pid()) ? "yes" : "no", "");
  figures.Check("most threads", peak.threads < 300, std::to_string(peak.threads), "< 300");
  const long growth = peak.rss_kb - rss_before;
  figures.Check("rss growth", growth < 100 * 1024, std::to_string(growth / 1024) + " MB", "< 100 MB");
  figures.Time("platform dialled again after listening again", redial, 15);
  figures.Time("system-info GET after the flood", get, 1);
  agent.Process().Signal(SIGTERM);
  std::printf("  agent ended with status %d\n", agent.Process().Wait(20s));
}

// Phase two: no cap (the benchmark's own limit), 20,000 slow-header connections for 20 s.
void LargeFlood(const fs::path& dir, Figures& figures) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  Agent agent(dir, platform);
  const int port = agent.Port();
  if (port == 0 || !platform.WaitForConnections(1, 30s)) {
    figures.Check("agent started", false, "no", "");
    return;
  }
  Peak peak;
  // A process holds at most 20,000 descriptors here: the connections come from two of them.
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      std::string counts;
      {
        bench_agent::HeadFlood flood({.port = port, .slow = 10000, .reconnect = false});
        std::this_thread::sleep_for(20s);
        counts = std::to_string(flood.Opened()) + " " + std::to_string(flood.Connected()) + " " +
                 std::to_string(flood.Ended());
      }
      (void)!::write(report[1], counts.data(), counts.size());
      ::_exit(0);
    }
    ::close(report[1]);
    children.emplace_back(pid, report[0]);
  }
  const auto start = Clock::now();
  while (Clock::now() < start + 20s) {
    std::this_thread::sleep_for(100ms);
    peak.Sample(agent.Pid());
  }
  for (auto [pid, report] : children) {
    char counts[64] = {};
    (void)!::read(report, counts, sizeof counts - 1);
    ::close(report);
    ::waitpid(pid, nullptr, 0);
    std::printf("  10,000 slow heads: opened, taken by the kernel, ended by the agent: %s\n", counts);
  }
  std::this_thread::sleep_for(1s);  // the agent sees them gone
  const auto get = SystemInfo(port);
  figures.Check("agent alive", Alive(agent.Pid()), Alive(agent.Pid()) ? "yes" : "no", "");
  figures.Check("most threads", peak.threads < 300, std::to_string(peak.threads), "< 300");
  figures.Time("system-info GET once they have gone", get, 1);
  agent.Process().Signal(SIGTERM);
  std::printf("  agent ended with status %d\n", agent.Process().Wait(20s));
}

}  // namespace

int main(int argc, char** argv) {
  // "capped" or "large" runs that phase alone.
  const std::string only = argc > 1 ? argv[1] : "";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The flood's own connections, and the uncapped agent's, need far more than the usual 1,024.
  rlimit most{};
  ::getrlimit(RLIMIT_NOFILE, &most);
  most.rlim_cur = most.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &most) != 0) std::perror("setrlimit");
  std::printf("network: %s\n", OwnNetwork() ? "a namespace of its own" : "the machine's");
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  agent_test::CopyExampleConfiguration(dir);

  Figures figures;
  if (only != "large") {
    std::printf("== descriptors capped, 1,100 slow heads and 16 header floods for 25 s\n");
    CappedFlood(dir, figures);
  }
  if (only != "capped") {
    std::printf("== no cap, 20,000 slow heads for 20 s\n");
    LargeFlood(dir, figures);
  }
  fs::remove_all(dir);
  return figures.Failed() ? 1 : 0;
}
