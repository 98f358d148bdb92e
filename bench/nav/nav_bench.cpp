// Latency of a navigation command from the platform to the robot: from SendText of a one-point
// "start" frame at the stand-in platform until robot_peer receives the point request, beside the
// same request text sent straight with Engine::SendRpcRequest on a client of the same service.
//
// The two paths alternate, 500 of each after a warm-up. Both are timed on CLOCK_MONOTONIC: the
// start here, the receipt by robot_peer ("receivedNs" of its records). The command's path adds
// the WebSocket frame, the dispatcher, the command task, its decoding and the request's building
// to the same library call; log lines are formatted at information level, then dropped, so no
// terminal or disk is measured.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dds_message.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "logger/log.hpp"
#include "nav/server.hpp"
#include "server/server.hpp"
#include "support/dds_env.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWarmUp = 50;
constexpr int kRounds = 500;

class DiscardSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

std::string PointText(const std::string& taskId) {
  return R"({"taskId":")" + taskId + R"(","angleYaw":0.5,"pointInfo":1,"posX":1,"posY":2,"posZ":0,"speed":1})";
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main() {
  support::UseLoopbackDds();
  logger::Install(std::make_shared<DiscardSink>());
  const std::string service = support::UniqueDdsName("bench_nav_start");
  support::RobotPeer peer({{"services", {{service, json::object()}}}}, 20s, true);

  engine::Engine engine({.RetryWait = 100ms});
  engine.Init();
  if (!engine.IsInit()) Fail("libQuorrel did not load");

  support::Platform platform({.path = "/api/ws/SN1"});
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->WebSocketServerAddress = platform.Url("/api/ws/%s");
  cfg->SerialNumber = "SN1";
  config::SetCfg(cfg);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = server::NewServer(ctx);
  server::SetCurrent(link);
  auto nav = nav::NewNavServer(ctx, {.Engine = &engine, .RequestTimeout = 20s, .StartService = service});
  link->RegisterMessage("Action_NAV_Command", nav);
  link->Run();
  link->StartDispatch();
  if (!platform.WaitForConnections(1)) Fail("the link did not connect");

  auto direct = engine.CreateRpcClient(service);
  if (!direct) Fail("no client of the peer's service");

  std::map<std::string, std::int64_t> sentNs;  // by the point's taskId
  std::size_t frames = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const std::string navId = "nav-" + std::to_string(i);
    const std::string frame = R"({"messageType":"Action_NAV_Command","data":{"name":"n","taskId":")" + navId +
                              R"(","taskOpt":"start","mapId":"m","items":[)" + PointText("x") + "]}}";
    // The acknowledgement and the point's event. A start that came before the previous
    // sequence had quite ended is refused: sent again.
    for (bool refused = true; refused;) {
      sentNs[navId] = MonotonicNs();
      if (!platform.SendText(frame)) Fail("the platform could not send");
      frames += 2;
      if (platform.WaitForFrameCount(frames, 20s) < frames) Fail("no event of a point");
      const auto all = platform.Frames();
      refused = std::any_of(all.end() - 2, all.end(), [](const support::PlatformFrame& f) {
        return f.data.find("already running") != std::string::npos;
      });
    }

    const std::string directId = "direct-" + std::to_string(i);
    const std::string request = tovra::ToString(app::DDSRpcRequest{.ClientId = "tolvane",
                                                                   .ServiceName = "tolvane_nav",
                                                                   .Timestamp = 0,
                                                                   .Data = "{}",
                                                                   .Async = false,
                                                                   .Timeout = 20,
                                                                   .TaskData = PointText(directId)});
    sentNs[directId] = MonotonicNs();
    if (!engine.SendRpcRequest(*direct, request).Result) Fail("the direct request failed");
  }

  std::vector<double> navUs, directUs;
  if (!peer.WaitForRequests(2 * (kWarmUp + kRounds), 20s)) Fail("the peer missed requests");
  for (const json& r : peer.Requests()) {
    const std::string taskId = json::parse(r["taskData"].get<std::string>())["taskId"];
    const std::size_t dash = taskId.find('-');
    if (std::stoi(taskId.substr(dash + 1)) < kWarmUp) continue;
    const double us = (r["receivedNs"].get<std::int64_t>() - sentNs.at(taskId)) / 1000.0;
    (taskId.starts_with("nav-") ? navUs : directUs).push_back(us);
  }
  nav->Stop();
  engine.DestroyRpcClient(*direct);
  server::SetCurrent(nullptr);
  link->Stop();

  const Figures viaNav = Summarise(navUs);
  const Figures viaEngine = Summarise(directUs);
  std::printf("point request at robot_peer: %d of each path, alternated, after %d of each as warm-up\n", kRounds,
              kWarmUp);
  std::printf("%-36s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-36s %12.1f %12.1f\n", "platform frame -> NavServer -> peer", viaNav.median_us, viaNav.p99_us);
  std::printf("%-36s %12.1f %12.1f\n", "Engine::SendRpcRequest -> peer", viaEngine.median_us, viaEngine.p99_us);
  std::printf("ratio command/direct: median %.2f, p99 %.2f\n", viaNav.median_us / viaEngine.median_us,
              viaNav.p99_us / viaEngine.p99_us);
  return 0;
}
