// From a committed alarm row to its upload at a local HTTP server, with the agent's defaults
// (sleepTime 2 s, pool tick 1 s): single alarms (median, p99) and a burst of 100 rows (uploads
// per second, received, dropped), without and with one action answered by robot_peer.
// Baseline: the same 100 uploads by Pulp::Execute in a loop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/poller.hpp"
#include "alarmaction/manager.hpp"
#include "bench_fixture.hpp"
#include "engine/engine.hpp"
#include "platform/feedback.hpp"
#include "platform/pulp.hpp"
#include "service/init_agent.hpp"
#include "support/dds_env.hpp"
#include "support/http_server.hpp"
#include "support/robot_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench_ai::Check;

constexpr int kSingles = 12;
// The burst size is also the width of the key range in BurstOf, so it has to stay below the 1000
// that separates the bases used in main.
constexpr int kBurst = 100;

// Arrival time of each upload, by its "happenTime".
class Arrivals {
 public:
  // Runs on the HTTP server's threads while main waits, hence the lock. A second upload with the
  // same key overwrites the first arrival time and adds no entry, so repeats never raise a count.
  void Add(long long key) {
    std::lock_guard lock(mu_);
    at_[key] = Clock::now();
    cv_.notify_all();
  }
  // The predicate is checked before sleeping, so an upload that arrived before the call returns
  // true at once. False means the timeout passed without it.
  bool WaitFor(long long key, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return at_.contains(key); });
  }
  // Waits until `quiet` passes with no upload of [from, to).
  std::vector<Clock::time_point> Settle(long long from, long long to, std::chrono::seconds quiet) {
    std::unique_lock lock(mu_);
    for (;;) {
      const std::size_t now = Count(from, to);
      if (now == static_cast<std::size_t>(to - from)) break;
      // The quiet period starts anew whenever the count changes, so a slow but steady stream is
      // followed to its end. A repeated key leaves the count as it was and does not extend the
      // wait. With the 8 s that BurstOf passes, a burst that loses one row returns 8 s after its
      // 99th distinct arrival.
      if (!cv_.wait_for(lock, quiet, [&] { return Count(from, to) != now; })) break;
    }
    std::vector<Clock::time_point> out;
    // The map is ordered by key, so the times come out in row order, not in order of arrival.
    for (auto it = at_.lower_bound(from); it != at_.end() && it->first < to; ++it) out.push_back(it->second);
    return out;
  }
  // Call only after WaitFor returned true for the key: `at` throws when it is absent.
  Clock::time_point At(long long key) {
    std::lock_guard lock(mu_);
    return at_.at(key);
  }

 private:
  // Reads the map without locking; the caller must hold mu_.
  std::size_t Count(long long from, long long to) const {
    return static_cast<std::size_t>(std::distance(at_.lower_bound(from), at_.lower_bound(to)));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long long, Clock::time_point> at_;
};

// A burst with no arrivals keeps the rate 0, which avoids taking a maximum of an empty list.
struct Burst {
  double perSecond = 0;
  std::size_t received = 0;
};

// `happen` is the row's identity here: it goes in as snapshot_time and is looked up again as the
// upload's "happenTime". Outside an explicit transaction SQLite commits the row at once.
void Insert(repository::Repository& db, long long happen) {
  auto n = db.Exec("INSERT INTO ai_alarm (camera_id, alarm_type, ai_data, snapshot_time, full_image, small_image, "
                   "plate_image) VALUES (1, 1, '{\"label\":\"person\"}', ?, '', '', '')",
                   happen);
  Check(bool(n), "insert");
}

void Singles(const char* name, repository::Repository& db, Arrivals& arrivals, long long base) {
  std::vector<double> ms;
  for (int i = 0; i < kSingles; ++i) {
    // Taken before the insert, so the latency includes SQLite's commit. The next row is written
    // only after this one has arrived, so single alarms never queue behind each other.
    const auto t0 = Clock::now();
    Insert(db, base + i);
    Check(arrivals.WaitFor(base + i, 30s), "single upload");
    ms.push_back(std::chrono::duration<double, std::milli>(arrivals.At(base + i) - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 12 samples the index is min(11, 12 * 99 / 100) = 11, the slowest alarm. The median below
  // takes index 6, the upper of the two middle values.
  const double p99 = ms[std::min<std::size_t>(ms.size() - 1, (ms.size() * 99) / 100)];
  std::printf("%-28s single alarm: median %7.1f ms, p99 %7.1f ms (%d alarms)\n", name, ms[ms.size() / 2], p99,
              kSingles);
}

Burst BurstOf(const char* name, repository::Repository& db, Arrivals& arrivals, long long base) {
  // One transaction makes all rows visible to the poller together; without it the first ones could
  // be uploaded while the rest are still being written.
  Check(bool(db.Exec("BEGIN")), "begin");
  for (int i = 0; i < kBurst; ++i) Insert(db, base + i);
  Check(bool(db.Exec("COMMIT")), "commit");
  const auto t0 = Clock::now();
  auto times = arrivals.Settle(base, base + kBurst, 8s);
  Burst b;
  b.received = times.size();
  if (!times.empty()) {
    // The rate runs from the commit to the latest arrival, so the quiet time spent in Settle does
    // not lower it: 100 uploads with the last one 20 s after the commit give 5.00 uploads/s.
    const auto last = *std::max_element(times.begin(), times.end());
    b.perSecond = static_cast<double>(times.size()) / std::chrono::duration<double>(last - t0).count();
  }
  std::printf("%-28s burst of %d: %6.2f uploads/s, received %zu, dropped %zu\n", name, kBurst, b.perSecond,
              b.received, kBurst - b.received);
  return b;
}

}  // namespace

int main() {
  support::UseLoopbackDds();
  logger::Install(std::make_shared<bench_ai::Silent>());
  const std::string dir = bench_ai::TempFolder();
  const std::string alarmFile = dir + "/ai_alarm.db";
  auto writer = bench_ai::OpenFile(alarmFile);
  Check(bool(writer->AutoMigrate<model::Camera, model::AiAlarmData>()), "migrate");
  service::InitAgent(bench_ai::OpenFile(dir + "/agent.db"));

  Arrivals arrivals;
  support::HttpServer upload;
  upload.Routes().Post("/api/alarm/ai/upload", [&](const httplib::Request& req, httplib::Response& res) {
    arrivals.Add(std::stoll(req.get_file_value("happenTime").content));
    res.set_content(R"({"code":0})", "application/json");
  });
  // Has to come before the configuration below, which takes the server's address from Url.
  upload.Start();

  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->AiAlarmData.Host = alarmFile;
  cfg->AiAlarmData.ReadOnly = true;
  cfg->AiAlaramInfo.Alarams = {{.Name = "", .CameraId = 1, .Type = 1}};
  cfg->ServerAddress = upload.Url("");
  cfg->SerialNumber = "BENCH-1";
  cfg->AlarmConfigPath = dir;
  config::SetCfg(cfg);

  // Baseline: the uploads alone, one after the other.
  const auto b0 = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    platform::Pulp job;
    job.PulpId = i;
    job.Type = 1;
    job.Data = R"({"label":"person"})";
    // These uploads reach the same handler. Keys from 900000 keep them out of the ranges counted
    // later, which start at 0, 1000, 2000 and 3000.
    job.HappenTime = 900000 + i;
    Check(bool(job.Execute()), "baseline upload");
  }
  const double baseline = kBurst / std::chrono::duration<double>(Clock::now() - b0).count();
  std::printf("baseline: %d uploads by Pulp::Execute in a loop: %.1f uploads/s\n", kBurst, baseline);

  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto feedback = platform::NewFeedback();
  feedback->Start();
  logger::Logger l;
  // Started after the baseline, so the poller does not compete with it.
  ai::RunAIThread(ctx, l);
  // Keeps the poller's start-up out of the first single alarm's latency.
  std::this_thread::sleep_for(3s);

  Singles("without action", *writer, arrivals, 0);
  const Burst plain = BurstOf("without action", *writer, arrivals, 1000);

  // One action per alarm, answered at once by robot_peer.
  const std::string service = support::UniqueDdsName("bench_alarm_action");
  // The service name is unique to this run and links three places: the peer's script here, the
  // strategy's MessageType below and the requests counted at the end.
  nlohmann::json script = {{"services", nlohmann::json::object()}};
  script["services"][service] = {{"message", "ok"}};
  support::RobotPeer peer(script);
  engine::NewEngine().Init();
  // Set up only now, so that the two runs above have no strategy to act on. InitGlobal must
  // succeed before globalManager is used.
  Check(bool(alarmaction::InitGlobal(dir + "/alarm_strategies.json")), "strategy manager");
  Check(bool(alarmaction::globalManager()->UpsertStrategy(
            {.StrategyId = "bench", .TriggerAction = {{.MessageType = service, .Type = 1, .Data = 1, .Timeout = 10}}})),
        "strategy");
  Singles("with one action", *writer, arrivals, 2000);
  const Burst acted = BurstOf("with one action", *writer, arrivals, 3000);

  std::printf("ratio to baseline (burst uploads/s / baseline uploads/s): without action %.3f, with action %.3f\n",
              plain.perSecond / baseline, acted.perSecond / baseline);
  // A cross-check on the second pair of runs: one action for each of the 12 single and 100 burst
  // alarms makes 112.
  std::printf("actions answered by robot_peer: %zu\n", peer.Requests().size());

  ctx->Cancel();
  alarmaction::StopGlobal();
  feedback->Close();
  // Removed by hand, as _Exit runs no destructors; the flush is there because _Exit need not write
  // out buffered output.
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);  // the poller's task is not joined, as in the agent
}
