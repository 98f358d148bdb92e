// Acknowledged frames per second and round-trip latency of the real dispatcher (a handler that
// does nothing) over loopback, beside the same WebSocket client talking to a plain echo server.
//
// Dispatcher: the stand-in platform sends envelopes and times their acknowledgements.
// Baseline: the client sends the same envelopes to an echo server and times the echoes.
// Both cross the same two stacks once each way; the dispatcher's figures add the envelope
// decoding, the handler call, the acknowledgement's encoding and the per-frame log lines
// (formatted at information level, then discarded, so no terminal or disk is measured).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "server/server.hpp"
#include "support/platform.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kThroughputFrames = 20000;
constexpr int kLatencyFrames = 3000;
const std::string kEnvelope = R"({"messageType":"Action_NAV_Command","data":{"taskId":"1","taskOpt":"start"}})";

class DiscardSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

class Nothing final : public server::IMessage {
 public:
  tovra::Status ProcessMessage(const std::string&, const tovra::Value&) override { return {}; }
};

struct Figures {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

Figures Summarise(int frames, Clock::duration total, std::vector<double> rtt_us) {
  std::sort(rtt_us.begin(), rtt_us.end());
  return {frames / std::chrono::duration<double>(total).count(), rtt_us[rtt_us.size() / 2],
          rtt_us[std::min(rtt_us.size() - 1, rtt_us.size() * 99 / 100)]};
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Figures MeasureDispatcher() {
  support::Platform platform({.path = "/api/ws/SN1"});
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->WebSocketServerAddress = platform.Url("/api/ws/%s");
  cfg->SerialNumber = "SN1";
  config::SetCfg(cfg);

  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = server::NewServer(ctx);
  link->RegisterMessage("Action_NAV_Command", std::make_shared<Nothing>());
  link->Run();
  link->StartDispatch();
  if (!platform.WaitForConnections(1)) {
    std::fprintf(stderr, "the link did not connect\n");
    std::exit(1);
  }

  std::vector<double> rtt;
  for (int i = 0; i < kLatencyFrames; ++i) {
    auto t0 = Clock::now();
    platform.SendText(kEnvelope);
    platform.WaitForFrameCount(static_cast<std::size_t>(i + 1));
    rtt.push_back(Micros(Clock::now() - t0));
  }
  auto t0 = Clock::now();
  for (int i = 0; i < kThroughputFrames; ++i) platform.SendText(kEnvelope);
  std::size_t got = platform.WaitForFrameCount(kLatencyFrames + kThroughputFrames, 60s);
  auto total = Clock::now() - t0;
  if (got != kLatencyFrames + kThroughputFrames) std::fprintf(stderr, "only %zu acknowledgements\n", got);
  link->Stop();
  return Summarise(kThroughputFrames, total, std::move(rtt));
}

Figures MeasureEcho() {
  support::Platform echo({.echo = true});
  auto client = ws::NewClient({.URL = echo.Url()});
  client->Start();
  if (!client->IsConnected()) {
    std::fprintf(stderr, "the client did not connect\n");
    std::exit(1);
  }
  std::jthread notices([&](std::stop_token stop) {
    while (client->ConnectChan().Pop(stop)) {
    }
  });

  std::vector<double> rtt;
  for (int i = 0; i < kLatencyFrames; ++i) {
    auto t0 = Clock::now();
    (void)client->SendMessage({kEnvelope, ws::TextMessage});
    client->MsgChan().Pop();
    rtt.push_back(Micros(Clock::now() - t0));
  }
  auto t0 = Clock::now();
  std::jthread sender([&] {
    for (int i = 0; i < kThroughputFrames; ++i) (void)client->SendMessage({kEnvelope, ws::TextMessage});
  });
  for (int i = 0; i < kThroughputFrames; ++i) client->MsgChan().Pop();
  auto total = Clock::now() - t0;
  sender.join();
  client->Close();
  return Summarise(kThroughputFrames, total, std::move(rtt));
}

}  // namespace

int main() {
  logger::Install(std::make_shared<DiscardSink>());
  Figures dispatcher = MeasureDispatcher();
  Figures echo = MeasureEcho();

  std::printf("platform link over loopback: %d frames for throughput, %d one at a time for latency\n",
              kThroughputFrames, kLatencyFrames);
  std::printf("%-24s %12s %12s %12s\n", "", "frames/s", "median us", "p99 us");
  std::printf("%-24s %12.0f %12.1f %12.1f\n", "dispatcher (acks)", dispatcher.per_second, dispatcher.median_us,
              dispatcher.p99_us);
  std::printf("%-24s %12.0f %12.1f %12.1f\n", "echo baseline", echo.per_second, echo.median_us, echo.p99_us);
  std::printf("ratio dispatcher/echo: throughput %.2f, median latency %.2f, p99 latency %.2f\n",
              dispatcher.per_second / echo.per_second, dispatcher.median_us / echo.median_us,
              dispatcher.p99_us / echo.p99_us);
  return 0;
}
