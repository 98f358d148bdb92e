#include "ai/poller.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alarmaction/manager.hpp"
#include "config/config.hpp"
#include "platform/feedback.hpp"
#include "platform/pulp.hpp"
#include "repository/proxy.hpp"
#include "tovra/files.hpp"
#include "tovra/loops.hpp"

namespace ai {
namespace {

std::vector<model::Camera> Rows(const std::shared_ptr<service::CameraService>& cameras) {
  auto rows = cameras->Find();
  return rows ? std::move(*rows) : std::vector<model::Camera>{};
}

}  // namespace

void Task::FillCameraIds() {
  const auto cfg = config::Cfg();
  const auto& entries = cfg->AiAlaramInfo.Alarams;
  std::vector<model::Camera> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].CameraId > 0) continue;
    if (rows.empty()) rows = Rows(cameras);
    for (const model::Camera& row : rows) {
      if (row.Name != entries[i].Name) continue;
      const std::string name = entries[i].Name;
      const int id = static_cast<int>(row.ID);
      // The watcher may have replaced the list meanwhile: only the same entry, still unresolved.
      config::UpdateCfg([&](config::Config& c) {
        auto& list = c.AiAlaramInfo.Alarams;
        if (i >= list.size() || list[i].Name != name || list[i].CameraId > 0) return false;
        list[i].CameraId = id;
        return true;
      });
      break;
    }
  }
}

void Task::TakeAlarms(std::int64_t cameraId, const std::vector<std::int64_t>& alarmTypes) {
  auto& log = logger::Log();
  auto cached = check.m.find(cameraId);
  if (cached == check.m.end()) {
    auto found = agents->FindByCameraId(cameraId);
    // A failed look-up (a busy or locked file; the service logs it) is no missing row: a new row
    // would take the camera's history again. The next pass tries again.
    if (!found) return;
    model::Agent row;
    if (*found) {
      row = **found;
    } else {
      row.CameraId = cameraId;
      (void)agents->Save(row);
    }
    cached = check.m.emplace(cameraId, row).first;
  }
  model::Agent& row = cached->second;

  auto found = alarms->Find(cameraId, alarmTypes, row.LastId);
  if (!found || found->empty()) return;
  const std::vector<model::AiAlarmData>& rows = *found;
  // A line per watched type that came back, as each entry logs its own.
  for (std::int64_t type : alarmTypes) {
    const auto count =
        std::ranges::count_if(rows, [type](const model::AiAlarmData& alarm) { return alarm.AlarmType == type; });
    if (count == 0) continue;
    log.Infof("found %d new alarms for cameraId=%d, alarmType=%d, lastId=%d", count, cameraId, type, row.LastId);
  }
  // Saved before handling: an alarm cut short by the end of the process is not taken again.
  row.LastId = rows.back().ID;
  (void)agents->Save(row);

  const auto manager = alarmaction::globalManager();
  const auto feedback = platform::GetFeedback();
  for (const model::AiAlarmData& alarm : rows) {
    if (manager) {
      if (auto handled = manager->HandleAlarm(&alarm); !handled) {
        log.Infof("handle alarm action failed, alarmId=%d, cameraId=%d, alarmType=%d, err=%v", alarm.ID,
                  alarm.CameraID, alarm.AlarmType, handled.error());
      }
    }
    if (!feedback) continue;
    auto job = std::make_shared<platform::Pulp>();
    job->PulpId = alarm.ID;
    job->Type = alarm.AlarmType;
    job->Data = alarm.AIData;
    job->HappenTime = alarm.SnapshotTime;
    job->FullImage = alarm.FullImage;
    job->SmallImage = alarm.SmallImage;
    job->PlateImage = alarm.PlateImage;
    job->RemoveFile = false;
    job->Ctx = ctx;
    feedback->Push(std::move(job));
  }
}

void Task::Pass() {
  FillCameraIds();
  // Read again: the ids found above are in it now.
  const auto cfg = config::Cfg();
  // The entries of one camera share its last id, so its watched types are taken in one query;
  // cameras and types in the order the list first names them.
  using Camera = std::pair<std::int64_t, std::vector<std::int64_t>>;
  std::vector<Camera> watched;
  for (const config::AiAlaramItem& entry : cfg->AiAlaramInfo.Alarams) {
    if (entry.CameraId <= 0) continue;
    auto camera = std::ranges::find(watched, entry.CameraId, &Camera::first);
    if (camera == watched.end()) camera = watched.emplace(watched.end(), entry.CameraId, std::vector<std::int64_t>{});
    if (std::ranges::find(camera->second, entry.Type) == camera->second.end()) camera->second.push_back(entry.Type);
  }
  for (const auto& [cameraId, alarmTypes] : watched) TakeAlarms(cameraId, alarmTypes);
}

void Task::Run() {
  for (;;) {
    // A pass that throws (no descriptor or memory left) is retried at the next one.
    try {
      Pass();
    } catch (...) {
      tovra::LogLoopFailure("ai polling task failed: %v");
    }
    const std::int64_t pause = config::Cfg()->AiAlaramInfo.SleepTime;
    if (tovra::CheckCancel(std::chrono::seconds(pause > 0 ? pause : 0), ctx)) {
      logger::Log().Infof("exit app now");
      return;
    }
  }
}

void RunAIThread(const tovra::ContextPtr& ctx, const logger::Logger& l, AIOptions options) {
  // Not joined: the task ends with the cancellation, and shut-down does not wait for a pass
  // that may be waiting on an action's reply.
  const std::string failure = "ai thread failed: %v";
  std::jthread poller = tovra::StartThread(ctx, options.CheckWait, failure, [ctx, l, options, failure](std::stop_token) {
    try {
      auto& log = logger::Log();
      log.Infof("start ai thread");
      const config::Database conf = config::Cfg()->AiAlarmData;
      for (;;) {
        auto exists = tovra::FileExists(conf.Host);
        if (exists && *exists) break;
        if (tovra::CheckCancel(options.CheckWait, ctx)) return;
      }
      log.Infof("ai alarm data file exists, path: %s", conf.Host);
      const auto rep = repository::NewProxyRepository(conf, l);
      auto cameras = service::NewCameraService(rep);
      auto alarms = service::NewAiAlarmService(rep);
      service::SetCameraService(cameras);
      service::SetAiAlarmService(alarms);

      auto task = std::make_shared<Task>(ctx, cameras, alarms, service::GetAgentService());
      const std::string polling_failure = "ai polling task failed: %v";
      std::jthread polling = tovra::StartThread(ctx, options.CheckWait, polling_failure, [task, polling_failure](std::stop_token) {
        try {
          task->Run();
        } catch (...) {
          tovra::LogLoopFailure(polling_failure);
        }
      });
      while (!tovra::CheckCancel(options.CheckWait, ctx)) {
      }
      log.Infof("exit ai thread");
      // The pass in progress finishes on the open database.
      if (polling.joinable()) polling.join();
      (void)rep->Close();
    } catch (...) {
      tovra::LogLoopFailure(failure);
    }
  });
  if (poller.joinable()) poller.detach();
}

}  // namespace ai
