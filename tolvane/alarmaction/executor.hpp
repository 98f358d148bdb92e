// Runs alarm actions as request/reply calls to robot services, one client per service name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "alarmaction/strategy.hpp"
#include "dds/topic.hpp"
#include "engine/engine.hpp"
#include "model/rows.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace alarmaction {

// A request whose action has no time-out of its own waits this long (60 days).
inline constexpr std::int64_t kDefaultActionTimeout = 5184000;

class rpcExecutor {
 public:
  explicit rpcExecutor(engine::Engine& engine)
      : engine(engine), ctx(tovra::Context::WithCancel(tovra::Context::Background())) {}

  // One action for one alarm: blocks until the reply or the request's time-out.
  tovra::Status execute(const ActionItem& action, const model::AiAlarmData& alarm, const std::string& strategyId);
  // The client of `messageType`, made and kept at its first use.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> getOrCreateRPCClient(const std::string& messageType);
  // Destroys every client and ends the creations under way; later calls fail. A call still
  // waiting keeps its client until it returns.
  void stop();

 private:
  engine::Engine& engine;
  const tovra::ContextPtr ctx;  // cancelled by stop
  // Guards topicMap and stopped; never held during a library call.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<dds::DDSTopic>> topicMap;
  bool stopped = false;
};

}  // namespace alarmaction
