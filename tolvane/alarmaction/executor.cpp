/*
 * Sends an alarm's action as an RPC request over DDS and turns the reply into a status. Clients
 * are kept one per message type in topicMap, which mu guards together with the stopped flag. Once
 * stop has set that flag, no client is handed out or stored any more.
 */
#include "alarmaction/executor.hpp"

#include <chrono>
#include <vector>

#include "app/dds_message.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace alarmaction {
namespace {

constexpr const char* kStopped = "alarm action executor stopped";

}  // namespace

// The lock is not held while the engine creates a client, so a slow creation does not block other
// callers or stop; the state is therefore checked again afterwards.
tovra::Result<std::shared_ptr<dds::DDSTopic>> rpcExecutor::getOrCreateRPCClient(const std::string& messageType) {
  {
    std::lock_guard lock(mu);
    if (stopped) return tovra::Fail(kStopped);
    if (auto it = topicMap.find(messageType); it != topicMap.end()) return it->second;
  }
  auto made = engine.CreateRpcClient(messageType, ctx);
  if (!made) return tovra::Fail(made.error());
  // Another call may have made one meanwhile, or stop may have run: the new client then goes.
  std::shared_ptr<dds::DDSTopic> kept;
  {
    std::lock_guard lock(mu);
    // emplace keeps an existing entry, so when two calls race for one type, both return the client
    // stored first and the loser destroys its own. After a stop, kept remains null, which also
    // differs from the new client and gets it destroyed.
    if (!stopped) kept = topicMap.emplace(messageType, *made).first->second;
  }
  if (kept != *made) engine.DestroyRpcClient(*made);
  if (!kept) return tovra::Fail(kStopped);
  return kept;
}

tovra::Status rpcExecutor::execute(const ActionItem& action, const model::AiAlarmData& alarm,
                                   const std::string& strategyId) {
  // An absent flag counts as enabled; a disabled action succeeds without sending anything.
  if (action.Enabled.has_value() && !*action.Enabled) return {};
  if (action.MessageType.empty()) return tovra::Fail("messageType is required");
  auto client = getOrCreateRPCClient(action.MessageType);
  if (!client) return tovra::Fail(client.error());
  if (action.Data.is_null()) return tovra::Fail("action data is required");
  auto taskData = tovra::Marshal(action.Data);
  if (!taskData) return tovra::Fail(tovra::Errorf("marshal action task data failed: %w", taskData.error()));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The action's own data travels serialised in TaskData, while Data is always an empty object. A
  // zero or negative timeout becomes kDefaultActionTimeout.
  app::DDSRpcRequest request{
      .ClientId = "tolvane",
      .ServiceName = action.MessageType,
      .Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
      .Data = "{}",
      .Async = false,
      .Timeout = action.Timeout > 0 ? action.Timeout : kDefaultActionTimeout,
      .TaskData = *taskData,
  };
  const std::string text = tovra::ToString(request);
  auto& log = logger::Log();
  log.Infof("alarm action rpc request, strategyId=%s, alarmId=%d, topic=%s, request=%s", strategyId, alarm.ID,
            action.MessageType, text);
  app::DDSRpcResponse reply = engine.SendRpcRequest(*client, text);
  log.Infof("alarm action rpc response, strategyId=%s, alarmId=%d, topic=%s, response=%+v", strategyId, alarm.ID,
            action.MessageType, reply);
  if (reply.Result) return {};
  return tovra::Fail(reply.Message);
}

void rpcExecutor::stop() {
  // Swapped out under the lock and destroyed after its release; a second stop finds the map empty
  // and destroys nothing twice.
  std::map<std::string, std::shared_ptr<dds::DDSTopic>> clients;
  {
    std::lock_guard lock(mu);
    stopped = true;
    clients.swap(topicMap);
  }
  ctx->Cancel();
  for (auto& [name, client] : clients) engine.DestroyRpcClient(client);
}

}  // namespace alarmaction
