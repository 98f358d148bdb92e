// The real agent's links while its descriptors are used up. First: the agent started under a
// limit that its start-up reaches before the links dial (default 10 on the example
// configuration; the first argument sets it); once it runs the limit is raised and the seconds
// until the links come up are printed. Then: the agent connected to the platform and gateway
// stand-ins, its descriptor limit lowered so that no descriptor can be opened, every link
// dropped; three and a half reconnect intervals later the limit goes back and the seconds until
// each link is dialled again are printed. The links redial every 5 s.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "agent_process.hpp"
#include "support/child_process.hpp"
#include "support/resource_cap.hpp"
#include "support/platform.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kInterval = 5s;

long Descriptors(pid_t pid) {
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return std::distance(begin(fds), end(fds));
}

// Lines of `text` that hold both parts.
int Lines(const std::string& text, const std::string& part, const std::string& also = "") {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find(part) != std::string::npos && line.find(also) != std::string::npos;
  }
  return n;
}

struct Links {
  support::Platform platform{{.path = "/api/ws/robot/LOCAL-0001"}};
  support::Platform gb{{.path = "/api/ws/gb/command"}};
  support::Platform gat{{.path = "/api/ws/gat/command"}};

  std::map<std::string, std::string> Env() const {
    return {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
            {"TOLVANE_GBWebSocketServerAddress", gb.Url()},
            {"TOLVANE_GATWebSocketServerAddress", gat.Url()}};
  }
  // Seconds from `from` until every stand-in has `n` connections; -1 after 30 s.
  void PrintBack(Clock::time_point from, int n) {
    for (auto [name, p] : {std::pair{"platform", &platform}, {"gb", &gb}, {"gat", &gat}}) {
      const bool back = p->WaitForConnections(n, 30s);
      const double s = std::chrono::duration<double>(Clock::now() - from).count();
      std::printf("  %-8s dialled again: %s after %.2f s (connections %d)\n", name, back ? "yes" : "NO", s,
                  p->Connections());
    }
  }
};

fs::path ConfigDir() {
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  const fs::path dir = pattern;
  for (const char* name : {"agent.application.example.yml", "agent.zaplogger.yml"}) {
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "etc" / name, dir / name);
  }
  return dir;
}

int DropWhileCapped() {
  Links links;
  const fs::path dir = ConfigDir();
  agent_test::AgentProcess agent({"-w", dir.string()}, dir, links.Env());
  for (auto* p : {&links.platform, &links.gb, &links.gat}) {
    if (!p->WaitForConnections(1, 30s)) {
      std::fprintf(stderr, "the agent did not connect:\n%s%s\n", agent.Out().c_str(), agent.Err().c_str());
      return 1;
    }
  }
  std::printf("drop while no descriptor is free: agent connected, %ld descriptors in use\n", Descriptors(agent.Pid()));
  support::DescriptorCap cap(agent.Pid());
  for (auto* p : {&links.platform, &links.gb, &links.gat}) p->DropConnections();
  // Released half-way between two redials.
  const auto capped = 3 * kInterval + kInterval / 2;
  std::this_thread::sleep_for(capped);
  const std::string out = agent.Out();
  std::printf("  after %.1f s capped: %d failed redials logged, %d \"Too many open files\", %d \"task failed\"\n",
              std::chrono::duration<double>(capped).count(), Lines(out, "\"reconnect ws://", " failed: "),
              Lines(out, "Too many open files"), Lines(out, "task failed"));
  const auto released = Clock::now();
  cap.Release();
  links.PrintBack(released, 2);
  agent.Signal(SIGTERM);
  std::printf("  exit status %d\n", agent.Wait());
  return 0;
}

int StartCapped(long limit) {
  Links links;
  const fs::path dir = ConfigDir();
  for (const auto& [k, v] : links.Env()) setenv(k.c_str(), v.c_str(), 1);
  setenv("TOLVANE_Web_Port", "0", 1);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // Only the soft limit is lowered, so that it can be raised again to this process's own.
  support::ChildProcess agent({"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(own.rlim_max),
                               TOLVANE_AGENT, "-w", dir.string()});
  const bool failed =
      agent.WaitForLine([](const std::string& l) { return l.find("first connect") != std::string::npos; }, 20s);
  // Raised half-way between two redials.
  std::this_thread::sleep_for(2 * kInterval + kInterval / 2);
  int first = 0, too_many = 0;
  for (const auto& l : agent.Lines()) {
    first += l.find("first connect") != std::string::npos;
    too_many += l.find("Too many open files") != std::string::npos;
  }
  std::printf("start under a limit of %ld descriptors: first dial failed: %s (%d first-connect failures, %d \"Too many "
              "open files\"), agent still running: %s, links up before the raise: %d\n",
              limit, failed ? "yes" : "no", first, too_many, ::kill(agent.Pid(), 0) == 0 ? "yes" : "NO",
              links.platform.Connections() + links.gb.Connections() + links.gat.Connections());
  const auto from = Clock::now();
  if (::prlimit(agent.Pid(), RLIMIT_NOFILE, &own, nullptr) != 0) std::perror("prlimit");
  links.PrintBack(from, 1);
  ::kill(agent.Pid(), SIGTERM);
  std::printf("  exit status %d\n", agent.Wait(20s));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long limit = argc > 1 ? std::atol(argv[1]) : 10;
  // The start-up first: descriptors this process leaves open would be inherited by that agent.
  if (int rc = StartCapped(limit); rc != 0) return rc;
  return DropWhileCapped();
}
