// Latency of one pan-tilt-zoom command from the stand-in platform's "Action_PTZ_Command" to the
// agent's "Action_PTZ_Event", through the real agent's vendor route and robot_peer, beside the
// same request sent with Engine::SendRpcRequest alone to the same service in the same run.
// Prints median and p99 of both and their ratio.
//
//   bench_camera_ptz_latency [commands]   (default 500)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "app/dds_message.hpp"
#include "engine/engine.hpp"
#include "support/dds_env.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"
#include "tovra/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

// Sent in both loops ahead of the measured requests and left out of the figures, so that first-use
// costs do not reach the p99. By default each loop makes 520 requests.
constexpr int kWarmUp = 20;

struct Figures {
  double median, p99;
};

// Sorts its own copy; `v` must not be empty. For 500 values the median is index 250 and the p99
// index 495.
Figures Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  support::UseLoopbackDds();
  support::QosProfilesInstalled qos;
  const std::string service = support::UniqueDdsName("bench_ptz");
  // One peer serves both measurements with the same fixed reply, so its share of the time is
  // common to both.
  support::RobotPeer peer(json{{"services", {{service, {{"taskResult", {{"angle", 1.5}}}}}}}});

  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001",
                              .header_name = "api-key",
                              .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"});
  support::TempDir dir;
  agent_test::CopyExampleConfiguration(dir.Path());
  std::filesystem::copy_file(TOLVANE_QUORREL, dir.Path() / "libQuorrel.so");
  agent_test::AgentProcess agent({"-w", dir.Path().string()}, "/",
                                 {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                                  {"TOLVANE_Camera_VendorRoute", "true"},
                                  {"TOLVANE_CameraProfiles_0_CameraID", "1"},
                                  {"TOLVANE_CameraProfiles_0_Vendor", "raysense"},
                                  {"TOLVANE_CameraProfiles_0_Enable", "true"},
                                  {"TOLVANE_CameraProfiles_0_TopicName", service}});
  // Without this wait the first command could be sent before there is a connection to carry it.
  if (!platform.WaitForConnections(1, 30s)) {
    std::fprintf(stderr, "the agent did not connect\n%s", agent.Out().c_str());
    return 1;
  }

  // Each command waits for its event (ack and event: two frames per command).
  std::vector<double> routed;
  // A running total over the whole connection: after command i it is 2 * (i + 1). Frames are
  // counted, not matched by request id, so the timing holds only while the agent sends nothing
  // beyond those two per command.
  std::size_t frames = 0;
  for (int i = 0; i < kWarmUp + n; ++i) {
    const std::string cmd = R"({"messageType":"Action_PTZ_Command","data":{"vendor":"raysense","request_type":"move",)"
                            R"("request_id":"r)" + std::to_string(i) + R"(","param":{"pan":1}}})";
    const auto start = Clock::now();
    platform.SendText(cmd);
    frames += 2;
    // A result below the target means the 30 s ran out.
    if (platform.WaitForFrameCount(frames, 30s) < frames) {
      std::fprintf(stderr, "no event for command %d\n", i);
      return 1;
    }
    if (i >= kWarmUp) routed.push_back(Ms(Clock::now() - start));
  }
  // The agent is gone before the direct requests begin, so it neither takes processor time nor
  // calls the peer during them.
  agent.Signal(SIGTERM);
  agent.Wait();

  // The same request through the bridge alone.
  engine::Engine bridge({.RetryWait = 100ms});
  bridge.Init();
  auto client = bridge.CreateRpcClient(service);
  if (!client) {
    std::fprintf(stderr, "no client: %s\n", client.error().Text().c_str());
    return 1;
  }
  // Built once outside the timed loop, so the direct figure leaves out the cost of serialising the
  // request. The task data carries the same move and pan as the routed command.
  const std::string request = tovra::ToString(app::DDSRpcRequest{
      .ClientId = "tolvane", .ServiceName = service, .Timestamp = 1700000000000, .Data = "{}", .Timeout = 30,
      .TaskData = R"({"parameters":{"pan":1},"reqId":"r","reqType":"move"})"});
  std::vector<double> direct;
  for (int i = 0; i < kWarmUp + n; ++i) {
    const auto start = Clock::now();
    // Blocks until the reply, so here too only one request is under way at a time.
    const app::DDSRpcResponse reply = bridge.SendRpcRequest(*client, request);
    if (!reply.Result) {
      std::fprintf(stderr, "request %d failed: %s\n", i, reply.Message.c_str());
      return 1;
    }
    if (i >= kWarmUp) direct.push_back(Ms(Clock::now() - start));
  }
  bridge.DestroyRpcClient(*client);

  const Figures r = Summary(routed), d = Summary(direct);
  std::printf("PTZ via agent vendor route   median %7.3f ms   p99 %7.3f ms   (%d commands)\n", r.median, r.p99, n);
  std::printf("Engine::SendRpcRequest alone median %7.3f ms   p99 %7.3f ms   (%d requests)\n", d.median, d.p99, n);
  // A quotient of the two summaries, not a summary of paired quotients: medians of 3 ms and 1.5 ms
  // print as 2.00 x. What exceeds 1 is the price of the WebSocket legs and the agent's own
  // handling.
  std::printf("ratio route/direct           median %7.2f x    p99 %7.2f x\n", r.median / d.median, r.p99 / d.p99);
  return 0;
}
