// The alarm strategy manager: keeps the strategies the platform configures ("alarm_rule_sync")
// and runs the matching actions for each AI alarm.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "alarmaction/executor.hpp"
#include "alarmaction/store.hpp"
#include "alarmaction/strategy.hpp"
#include "engine/engine.hpp"
#include "model/rows.hpp"
#include "server/message.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace alarmaction {

inline constexpr const char* kStrategyFileName = "alarm_strategies.json";
inline constexpr const char* kActionExportFileName = "alarm_actions.json";
inline constexpr const char* kStrategyEventType = "Action_Alarm_Strategy_Event";

// The data of an "alarm_rule_sync" message.
struct managerProcessMessageRequest {
  std::string StrategyOpt;
  std::string StrategyName;
  std::string StrategyId;
  std::vector<ActionItem> TriggerAction;
  tovra::Value Msg;  // the strategy, when the message carries it there

  static constexpr auto Fields() {
    using Self = managerProcessMessageRequest;
    return std::tuple{TOVRA_FIELD(StrategyOpt, "strategyOpt"), TOVRA_FIELD(StrategyName, "strategyName"),
                      TOVRA_FIELD(StrategyId, "strategyId"), TOVRA_FIELD(TriggerAction, "triggerAction"),
                      TOVRA_FIELD(Msg, "msg")};
  }
};

// The same data wrapped once more.
struct managerProcessMessageEnvelope {
  tovra::Value Data;
  std::string MessageType;

  static constexpr auto Fields() {
    using Self = managerProcessMessageEnvelope;
    return std::tuple{TOVRA_FIELD(Data, "data"), TOVRA_FIELD(MessageType, "messageType")};
  }
};

class Manager : public server::IMessage {
 public:
  Manager(std::shared_ptr<StrategyStore> store, std::shared_ptr<rpcExecutor> executor)
      : store(std::move(store)), executor(std::move(executor)) {}

  // "alarm_rule_sync": create, update, delete or query one strategy. Each outcome is also sent
  // as one "Action_Alarm_Strategy_Event".
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;
  // Runs every action of every strategy matching the alarm, one after the other; the first
  // failure is returned, the others are logged.
  tovra::Status HandleAlarm(const model::AiAlarmData* alarm);
  tovra::Status UpsertStrategy(const Strategy& s);
  tovra::Status DeleteStrategy(const std::string& strategyId);
  // Every strategy's actions, strategy after strategy.
  std::vector<ActionItem> GetAllActions() const;
  void Stop();

 private:
  tovra::Status Apply(const tovra::Value& msg);
  void saveAlarmActions() const;

  std::shared_ptr<StrategyStore> store;
  std::shared_ptr<rpcExecutor> executor;
};

// `file` inside `folder`, cleaned: "." and "" give the bare name.
std::string JoinPath(const std::string& folder, const std::string& file);

// A manager on the strategy file `filePath` (loaded now), its actions sent through `engine`.
tovra::Result<std::shared_ptr<Manager>> NewManager(const std::string& filePath,
                                                   engine::Engine& engine = engine::NewEngine());

// NewManager; on success the manager becomes the process-wide one.
tovra::Status InitGlobal(const std::string& filePath, engine::Engine& engine = engine::NewEngine());
// Stops the process-wide manager's actions, when there is one.
void StopGlobal();
// The process-wide manager; null until InitGlobal succeeds.
std::shared_ptr<Manager> globalManager();

}  // namespace alarmaction
