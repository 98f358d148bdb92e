// snapwick's costs on loopback DDS against an echo responder (capture_responder echo):
// - command to matching response: snapwick's operations (publisher and subscriber of the
//   bridge, the response reader, respCh) beside a plain C interface publish and callback with
//   the same texts, median and p99 of each, and their ratio;
// - start to exit of the program with both waits at 0, beside `engine_probe load`, and their
//   ratio.
//
//   bench_capture [round trips] [runs]   (defaults 200 and 10)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/dds_message.hpp"
#include "engine/engine.hpp"
#include "logger/log.hpp"
#include "quorrel/quorrel_api.hpp"
#include "snapwick/response.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorrel_test::QuorrelApi;

// Each measurement has a DDS domain of its own. The topic names repeat, and participants of
// different domains do not see each other, so no echo answers a command of another part.
constexpr std::uint32_t kBridgeDomain = 192;
constexpr std::uint32_t kPlainDomain = 193;
constexpr std::uint32_t kProgramDomain = 194;
constexpr auto kDiscovery = 1500ms;

// Refuses each level, unlike a sink that accepts a line and drops it, so a caller that asks first
// can skip the formatting.
class QuietSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

// Handed to the library as its log callback, so the lines it reports there end here.
void Quiet(int32_t, const char*) {}

// The task is turned into JSON text first and then carried as a string inside the outer record.
// Its request_id is the id BridgeRoundTrips waits for, so both must be built alike. Seq starts at
// 1 with the first warm-up round: n = -20 gives 1 and n = 0 gives 21.
std::string Message(int n) {
  tovra::Value task = tovra::Value::object();
  task["param"] = {{"type", 1}};
  task["request_id"] = "bench-" + std::to_string(n);
  task["request_type"] = "cameraCapture";
  return tovra::ToString(app::DDSCommonRequest{.Timestamp = 1, .Seq = n + 21, .Message = tovra::ToString(task)});
}

struct Stats {
  double median_us;
  double p99_us;
};

// Takes the samples by value because it sorts them, and needs at least one. With 200 samples the
// median is index 100, the upper of the middle two, and p99 is index 200 * 99 / 100 = 198; with 10
// samples p99 is index 9, the slowest.
template <class Rep, class Period>
Stats Summarise(std::vector<std::chrono::duration<Rep, Period>> samples) {
  std::sort(samples.begin(), samples.end());
  auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
  return {us(samples[samples.size() / 2]), us(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)])};
}

// Returns once the child has printed READY, or ends the program after 30 s without it. The caller
// owns the child and must keep the pointer for as long as it needs answers.
std::unique_ptr<support::ChildProcess> Echo(std::uint32_t domain) {
  auto echo = std::make_unique<support::ChildProcess>(
      std::vector<std::string>{RESPONDER_PATH, std::to_string(domain), "cameraOpt", "echo"});
  if (!echo->WaitForLine([](const std::string& l) { return l == "READY"; }, 30s)) {
    std::fprintf(stderr, "the echo responder did not start\n");
    std::exit(1);
  }
  return echo;
}

// Through the bridge and snapwick's response reader, as a run does it.
std::vector<Clock::duration> BridgeRoundTrips(int count) {
  engine::Engine e;
  e.Init();
  auto pub = e.CreateCommonPublisher("cameraOpt", kBridgeDomain);
  auto sub = e.CreateCommonSubscriber(snapwick::kResponseTopic, kBridgeDomain);
  if (!pub || !sub) {
    std::fprintf(stderr, "bridge endpoints not made\n");
    std::exit(1);
  }
  // Discovery: the first command must find the echo's reader.
  std::this_thread::sleep_for(kDiscovery);
  std::ostringstream out, err;
  snapwick::Lines lines(out, err);
  std::vector<Clock::duration> samples;
  // The rounds from -20 to -1 warm up the path and are not recorded, so `samples` ends with
  // `count` entries.
  for (int n = -20; n < count; ++n) {
    const std::string id = "bench-" + std::to_string(n);
    snapwick::Replies replies;
    // A new reader thread for each round, bound to this round's id. It is declared after `id` and
    // `replies`, which it uses by reference, so at the end of the round its destructor requests
    // the stop and joins before those two are destroyed.
    std::jthread reader([&](std::stop_token stop) { snapwick::subscribeCameraResp(stop, **sub, id, replies, lines); });
    // In a run the reader waits on its queue long before the command goes out.
    std::this_thread::sleep_for(2ms);
    // Building the text falls inside the timed span here and in PlainRoundTrips, so it weighs on
    // both figures alike.
    const auto start = Clock::now();
    if (!e.PublishCommonMessage(*pub, Message(n))) std::exit(1);
    // Any outcome but a Response, such as none within 10 s, ends the program, so a failed round
    // never enters the figures.
    if (!std::holds_alternative<snapwick::Response>(replies.WaitUntil(Clock::now() + 10s))) {
      std::fprintf(stderr, "bridge: no response to %s\n", id.c_str());
      std::exit(1);
    }
    // Taken while the reader thread still exists, so stopping and joining it is not part of the
    // sample.
    if (n >= 0) samples.push_back(Clock::now() - start);
    out.str("");
  }
  // The endpoints go while the engine that made them is still alive.
  e.DestroyCommonSubscriber(*sub);
  e.DestroyCommonPublisher(*pub);
  return samples;
}

// Shared by the library's callback and the waiting loop. The count is never reset; each round
// waits for one more than it found.
std::mutex plain_mu;
std::condition_variable plain_cv;
int plain_received = 0;

// Counts each message without reading it, so a round is matched by number and not by request id.
BOOL OnPlain(const DDS_CommonMessage*, const char*, void*) {
  std::lock_guard lock(plain_mu);
  ++plain_received;
  plain_cv.notify_all();
  return 1;
}

// The same texts through the C interface: publish, then the subscriber's callback.
std::vector<Clock::duration> PlainRoundTrips(int count) {
  const QuorrelApi& api = QuorrelApi::Get();
  api.SetLogCallback(&Quiet);
  void* pub = api.CreateCommonPublisher("cameraOpt", kPlainDomain);
  void* sub = api.CreateCommonSubscriber(snapwick::kResponseTopic, kPlainDomain, &OnPlain, nullptr);
  if (!api.InitCommonPublisher(pub) || !api.InitCommonSubscriber(sub)) std::exit(1);
  std::this_thread::sleep_for(kDiscovery);
  std::vector<Clock::duration> samples;
  for (int n = -20; n < count; ++n) {
    // Held from before the publish until wait_for releases it, so the callback cannot count or
    // notify in between and no wake-up is lost. With 5 received so far, `want` is 6.
    std::unique_lock lock(plain_mu);
    const int want = plain_received + 1;
    const auto start = Clock::now();
    if (!api.PublishCommonMessage(pub, nullptr, Message(n).c_str())) std::exit(1);
    if (!plain_cv.wait_for(lock, 10s, [&] { return plain_received >= want; })) {
      std::fprintf(stderr, "plain: no response\n");
      std::exit(1);
    }
    if (n >= 0) samples.push_back(Clock::now() - start);
  }
  api.DestroyCommonSubscriber(sub);
  api.DestroyCommonPublisher(pub);
  return samples;
}

// Each sample spans creating the process, its whole run and the wait for its exit. Standard error
// is captured so that a failing child can be quoted; a non-zero exit ends the bench.
std::vector<Clock::duration> StartToExit(const std::vector<std::string>& argv, int runs) {
  std::vector<Clock::duration> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    support::ChildProcess child(argv, {.captureStderr = true});
    if (child.Wait(30s) != 0) {
      std::fprintf(stderr, "%s failed:\n%s\n", argv[0].c_str(), child.Err().c_str());
      std::exit(1);
    }
    samples.push_back(Clock::now() - start);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  // Loopback and the profiles are set up before the first child process or DDS endpoint is made.
  support::UseLoopbackDds();
  support::QosProfilesInstalled profiles;
  logger::Install(std::make_shared<QuietSink>());

  {
    // Both echoes belong to this block, so their handles are released before the start-to-exit
    // runs below are timed.
    auto bridge_echo = Echo(kBridgeDomain);
    auto plain_echo = Echo(kPlainDomain);
    const Stats plain = Summarise(PlainRoundTrips(count));
    const Stats bridge = Summarise(BridgeRoundTrips(count));
    std::printf("command to response, %d round trips:\n", count);
    std::printf("  snapwick operations  median %8.1f us  p99 %8.1f us\n", bridge.median_us, bridge.p99_us);
    std::printf("  plain C interface    median %8.1f us  p99 %8.1f us\n", plain.median_us, plain.p99_us);
    std::printf("  ratio (snapwick / plain): median %.2f  p99 %.2f\n", bridge.median_us / plain.median_us,
                bridge.p99_us / plain.p99_us);
  }

  const Stats program = Summarise(StartToExit({SNAPWICK_PATH, "--domain-id", std::to_string(kProgramDomain),
                                               "--wait-before-publish-ms", "0", "--wait-before-exit-ms", "0"},
                                              runs));
  const Stats probe = Summarise(StartToExit({ENGINE_PROBE_PATH, "load"}, runs));
  std::printf("start to exit, %d runs:\n", runs);
  // Summarise returns microseconds; dividing by 1000 gives the milliseconds printed.
  std::printf("  snapwick (waits 0)   median %8.1f ms  p99 %8.1f ms\n", program.median_us / 1000, program.p99_us / 1000);
  std::printf("  engine_probe load    median %8.1f ms  p99 %8.1f ms\n", probe.median_us / 1000, probe.p99_us / 1000);
  std::printf("  ratio (snapwick / engine_probe): median %.2f\n", program.median_us / probe.median_us);
  // _Exit does not flush the C streams, so without this the figures could be lost when output goes
  // to a pipe or a file.
  std::fflush(stdout);
  // The library's threads may still run: no static destructors.
  std::_Exit(0);
}
