// One poller pass on 10^3 to 10^6 alarm rows over 4 cameras: caught up with 10 new rows on top,
// and with its last id half the table below the top. Baseline: the same 10 rows by OFFSET.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/poller.hpp"
#include "bench_fixture.hpp"
#include "service/init_agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_ai::Check;

constexpr int kCameras = 4;
constexpr int kRepeats = 50;

double MedianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  logger::Install(std::make_shared<bench_ai::Silent>());
  const std::string dir = bench_ai::TempFolder();
  const std::string alarmFile = dir + "/ai_alarm.db";
  auto writer = bench_ai::OpenFile(alarmFile);
  Check(bool(writer->AutoMigrate<model::Camera, model::AiAlarmData>()), "migrate");
  auto agentDb = bench_ai::OpenFile(dir + "/agent.db");
  service::InitAgent(agentDb);
  auto reader = bench_ai::OpenFile(alarmFile, true);
  auto cameras = service::NewCameraService(reader);
  auto alarms = service::NewAiAlarmService(reader);

  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->AiAlaramInfo.Alarams = {{.Name = "", .CameraId = 1, .Type = 1}};
  config::SetCfg(cfg);
  const auto ctx = tovra::Context::Background();

  std::printf("%-9s %14s %14s %8s %18s\n", "rows", "pass (us)", "OFFSET (us)", "ratio", "pass from half (us)");
  long long have = 0;     // rows, and so the highest id
  long long camera1 = 0;  // rows of camera 1, type 1
  for (long long size : {1000LL, 10000LL, 100000LL, 1000000LL}) {
    size = std::max(size, have);
    Check(bool(writer->Exec("BEGIN")), "begin");
    for (; have < size; ++have) {
      auto n = writer->Exec(
          "INSERT INTO ai_alarm (camera_id, alarm_type, raw_data, serial_id, camera_name, ai_data, snapshot_time, "
          "full_image, small_image, plate_image) VALUES (?, 1, '', 'S', 'cam', ?, ?, '/img/full.jpg', "
          "'/img/small.jpg', '')",
          1 + have % kCameras, R"({"label":"person","score":0.91})", 1700000000 + have);
      Check(bool(n), "insert");
      if (have % kCameras == 0) ++camera1;
    }
    Check(bool(writer->Exec("COMMIT")), "commit");
    // Makes the agent row on the first pass.
    { ai::Task(ctx, cameras, alarms, service::GetAgentService()).Pass(); }

    // Caught up at the top; each pass then takes the 10 rows written just before it.
    Check(bool(agentDb->Exec("UPDATE agent SET last_id = ? WHERE camera_id = 1", have)), "top");
    ai::Task steady(ctx, cameras, alarms, service::GetAgentService());
    steady.Pass();
    std::vector<double> passUs;
    for (int i = 0; i < kRepeats; ++i) {
      Check(bool(writer->Exec("BEGIN")), "begin");
      for (int k = 0; k < 10; ++k) {
        Check(bool(writer->Exec("INSERT INTO ai_alarm (camera_id, alarm_type, ai_data) VALUES (1, 1, '{}')")), "row");
        Check(bool(writer->Exec("INSERT INTO ai_alarm (camera_id, alarm_type, ai_data) VALUES (2, 1, '{}')")), "row");
      }
      Check(bool(writer->Exec("COMMIT")), "commit");
      have += 20;
      camera1 += 10;
      const auto t0 = Clock::now();
      steady.Pass();
      passUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double pass = MedianUs(passUs);

    // Last id half the table below the top: a poller restarted there (its agent row read too).
    std::vector<double> halfUs;
    for (int i = 0; i < kRepeats; ++i) {
      Check(bool(agentDb->Exec("UPDATE agent SET last_id = ? WHERE camera_id = 1", have / 2)), "half");
      ai::Task restarted(ctx, cameras, alarms, service::GetAgentService());
      const auto t0 = Clock::now();
      restarted.Pass();
      halfUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double fromHalf = MedianUs(halfUs);

    std::vector<double> offsetUs;
    for (int i = 0; i < kRepeats; ++i) {
      const auto t0 = Clock::now();
      auto rows = reader->Where("camera_id = ? AND alarm_type = ?", 1, 1)
                      .Order("id asc LIMIT 10 OFFSET " + std::to_string(camera1 - 10))
                      .Find<model::AiAlarmData>();
      offsetUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      Check(rows && rows->size() == 10, "offset page");
    }
    const double offset = MedianUs(offsetUs);
    std::printf("%-9lld %14.1f %14.1f %8.2f %18.1f\n", size, pass, offset, offset / pass, fromHalf);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
