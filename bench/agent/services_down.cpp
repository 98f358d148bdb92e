// The real agent while every robot service is down: the platform sends navigation, PTZ and map
// commands at 5 per second for a while (default 120 s; the first argument sets the seconds).
// Then the services come back (plain_rpc_service) and every command must end: nav and PTZ with
// their event, maps with its logged answer or failure. Prints the agent's threads and resident
// memory every 10 s, how the commands ended, and the time from SIGTERM to the agent's end and its
// status.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "proc_status.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"
#include "support/platform.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

using bench_agent::StatusKb;
using bench_agent::Threads;

std::string Frame(int n) {
  const std::string task = std::to_string(n);
  switch (n % 3) {
    case 0:
      return json{{"messageType", "Action_NAV_Command"},
                  {"data", {{"name", "n"}, {"taskId", "N" + task}, {"taskOpt", n % 2 ? "pause" : "resume"}}}}
          .dump();
    case 1:
      return json{{"messageType", "Action_PTZ_Command"},
                  {"data", {{"vendor", "raysense"}, {"cameraId", "1"}, {"request_type", "move"}, {"taskId", "P" + task}}}}
          .dump();
    default:
      return json{{"messageType", "Action_MAP_Command"}, {"data", {{"taskId", "M" + task}, {"taskOpt", "Mapping_Start"}}}}
          .dump();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  support::UseLoopbackDds();  // for the robot services started at the end
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  for (const char* name : {"agent.application.example.yml", "agent.zaplogger.yml"}) {
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "etc" / name, dir / name);
  }
  fs::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");

  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  const std::string camera = support::UniqueDdsName("ptz_down");
  // The service names are the robot's own; nothing serves them, nor the camera's, until the end.
  agent_test::AgentProcess agent({"-w", dir.string()}, dir,
                                 {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                                  {"FASTRTPS_DEFAULT_PROFILES_FILE", TOLVANE_SOURCE_DIR "/etc/fastdds_loopback_profiles.xml"},
                                  {"TOLVANE_Camera_VendorRoute", "true"},
                                  {"TOLVANE_CameraProfiles_0_CameraID", "1"},
                                  {"TOLVANE_CameraProfiles_0_Vendor", "raysense"},
                                  {"TOLVANE_CameraProfiles_0_Enable", "true"},
                                  {"TOLVANE_CameraProfiles_0_TopicName", camera}});
  if (!platform.WaitForConnections(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the agent did not connect:\n%s%s\n", agent.Out().c_str(), agent.Err().c_str());
    return 1;
  }
  std::printf("%6s %8s %10s %8s\n", "s", "threads", "rss kB", "frames");
  int sent = 0;
  long most = 0;
  const auto begin = Clock::now();
  for (int tick = 0; tick < seconds * 5; ++tick) {
    std::this_thread::sleep_until(begin + tick * std::chrono::milliseconds(200));
    platform.SendText(Frame(sent++));
    most = std::max(most, Threads(agent.Pid()));
    if (tick % 50 == 0) {
      std::printf("%6d %8ld %10ld %8zu\n", tick / 5, Threads(agent.Pid()), StatusKb(agent.Pid(), "VmRSS"),
                  platform.Frames().size());
      std::fflush(stdout);
    }
  }
  std::printf("sent %d commands (%d nav, %d ptz, %d maps) in %d s; most threads %ld; rss %ld kB (peak %ld kB)\n", sent,
              (sent + 2) / 3, (sent + 1) / 3, sent / 3, seconds, most, StatusKb(agent.Pid(), "VmRSS"),
              StatusKb(agent.Pid(), "VmHWM"));

  // The services come back; each command still waiting ends with their answer.
  support::ChildProcess services({PLAIN_RPC_SERVICE_PATH, "yrn_robot_nav_action", "Location_opt", camera});
  if (!services.WaitForLine([](const std::string& l) { return l == "READY"; }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the robot services did not start\n");
    return 1;
  }
  const auto back = Clock::now();
  struct Ended {
    int ok = 0, failed = 0;
  };
  Ended nav, ptz, maps;
  int acks = 0, overflow = 0;
  const auto count = [&] {
    nav = ptz = maps = Ended();
    acks = overflow = 0;
    std::set<std::string> ended;  // a command's taskId once its first event came
    for (const auto& f : platform.Frames()) {
      const json j = json::parse(f.data, nullptr, false);
      const std::string type = j.value("messageType", "");
      if (j.value("message", "") == "success" && type.empty()) {
        ++acks;
        continue;
      }
      if (type != "Action_Nav_Event" && type != "Action_PTZ_Event") continue;
      if (!ended.insert(j.value("taskId", "")).second) continue;
      Ended& e = type == "Action_Nav_Event" ? nav : ptz;
      ++(j.value("code", 0) == 0 ? e.ok : e.failed);
      overflow += j.value("message", "").starts_with("too many");
    }
    // Map commands report nothing to the platform: their end is in the agent's log.
    const std::string out = agent.Out();
    const auto lines = [&](const std::string& text) {
      int n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    maps.ok = lines("receive maps response: {Result:true");
    maps.failed = lines("receive maps response: {Result:false") + lines("create maps topic failed") +
                  lines("maps command dropped");
    return nav.ok + nav.failed == (sent + 2) / 3 && ptz.ok + ptz.failed == (sent + 1) / 3 &&
           maps.ok + maps.failed == sent / 3;
  };
  bool all = false;
  for (const auto until = Clock::now() + std::chrono::minutes(5); !all && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    all = count();
  }
  std::printf("services back: every command ended %s after %.0f s; acknowledged %d of %d\n", all ? "yes" : "NO",
              std::chrono::duration<double>(Clock::now() - back).count(), acks, sent);
  std::printf("ended ok / failed (queue full among them %d): nav %d / %d, ptz %d / %d, maps %d / %d\n", overflow,
              nav.ok, nav.failed, ptz.ok, ptz.failed, maps.ok, maps.failed);
  const auto stop = Clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait(std::chrono::seconds(20));
  std::printf("SIGTERM to exit: %.0f ms, status %d\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stop).count(), status);
  fs::remove_all(dir);
  return status == 0 && all ? 0 : 1;
}
