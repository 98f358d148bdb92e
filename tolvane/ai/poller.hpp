// The AI alarm poller: takes new rows of the AI alarm database for the watched cameras and alarm
// types, hands each to the alarm strategies and queues its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "logger/log.hpp"
#include "model/rows.hpp"
#include "service/agent_service.hpp"
#include "service/ai_alarm_service.hpp"
#include "service/camera_service.hpp"
#include "tovra/context.hpp"

namespace ai {

struct AIOptions {
  // How often the poller looks for the database file, and for the cancellation once polling.
  std::chrono::nanoseconds CheckWait = std::chrono::seconds(5);
};

// The last alarm id taken per camera: one "agent" row per camera, read at its first pass.
struct alaramCheck {
  std::map<std::int64_t, model::Agent> m;
};

class Task {
 public:
  Task(tovra::ContextPtr ctx, std::shared_ptr<service::CameraService> cameras,
       std::shared_ptr<service::AiAlarmService> alarms, std::shared_ptr<service::AgentService> agents)
      : ctx(std::move(ctx)), cameras(std::move(cameras)), alarms(std::move(alarms)), agents(std::move(agents)) {}

  // One pass over the configured entries: camera ids by name, then up to 10 new alarms per camera
  // of the types its entries watch.
  void Pass();
  // A pass, then `sleepTime` seconds, and again, until the cancellation.
  void Run();

 private:
  void FillCameraIds();
  void TakeAlarms(std::int64_t cameraId, const std::vector<std::int64_t>& alarmTypes);

  tovra::ContextPtr ctx;
  alaramCheck check;
  std::shared_ptr<service::CameraService> cameras;
  std::shared_ptr<service::AiAlarmService> alarms;
  std::shared_ptr<service::AgentService> agents;
};

// Starts the poller on a task of its own and returns at once. The task waits for the database
// file named by `aiAlaramData.host`, opens it, polls until `ctx` is cancelled and then closes it.
void RunAIThread(const tovra::ContextPtr& ctx, const logger::Logger& l, AIOptions options = {});

}  // namespace ai
