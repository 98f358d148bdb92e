// Start-up time of the agent to "enter monitor", its shut-down time after SIGTERM, and its
// resident memory when idle, on the shipped example configuration in a temporary folder.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "proc_status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_agent::StatusKb;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty. The
// median is the element at size / 2: index 7 of 15 sorted runs, with seven on either side; an even
// count would give the upper of the two middle values.
void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %8.1f ms   min %8.1f ms   max %8.1f ms   (%zu runs)\n", what, v[v.size() / 2], v.front(),
              v.back(), v.size());
}

}  // namespace

int main() {
  // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  for (const char* name : {"agent.application.example.yml", "agent.zaplogger.yml"}) {
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "etc" / name, dir / name);
  }

  constexpr int kRuns = 15;
  std::vector<double> startup, shutdown;
  long rss_kb = -1, hwm_kb = -1;
  for (int i = 0; i < kRuns; ++i) {
    const auto begin = Clock::now();
    agent_test::AgentProcess agent({"-w", dir.string()}, dir);
    if (!agent.WaitForOutput("\"msg\":\"enter monitor\"")) {
      std::fprintf(stderr, "the agent did not start:\n%s%s\n", agent.Out().c_str(), agent.Err().c_str());
      return 1;
    }
    // The clock started before the agent object was built, so launching the process counts too,
    // not just the agent's own initialisation.
    startup.push_back(Ms(Clock::now() - begin));
    // Only the last run idles, and its shut-down clock starts afterwards, so the 3 s enter neither
    // timing.
    if (i == kRuns - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
      rss_kb = StatusKb(agent.Pid(), "VmRSS");
      hwm_kb = StatusKb(agent.Pid(), "VmHWM");
    }
    const auto stop = Clock::now();
    agent.Signal(SIGTERM);
    if (agent.Wait() != 0) {
      std::fprintf(stderr, "the agent did not end with status 0\n");
      return 1;
    }
    shutdown.push_back(Ms(Clock::now() - stop));
  }
  fs::remove_all(dir);

  Print("start-up to enter monitor", startup);
  Print("SIGTERM to exit", shutdown);
  std::printf("%-28s %ld kB resident (peak %ld kB), idle for 3 s\n", "memory", rss_kb, hwm_kb);
  return 0;
}
