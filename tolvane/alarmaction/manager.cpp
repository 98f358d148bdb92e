/*
 * Connects the strategy store with the executor. A platform message is decoded into a Strategy,
 * applied to the store, followed on success by a fresh action export, and answered with an event.
 * An alarm takes the other path: the store returns copies of the matching strategies, and their
 * actions go to the executor one at a time, so HandleAlarm blocks for as long as the replies take.
 * One manager can be published in a process-wide slot, which InitGlobal fills only after the
 * strategy file has loaded.
 */
#include "alarmaction/manager.hpp"

#include <filesystem>
#include <map>
#include <optional>

#include "config/config.hpp"
#include "dds/result.hpp"
#include "alarmaction/files.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/shared.hpp"

namespace alarmaction {
namespace {

constexpr const char* kNotInitialized = "alarm action manager not initialized";

tovra::SharedSlot<Manager> global;

using EventData = std::map<std::string, std::string>;

void SendEvent(const tovra::Value& msg, const std::optional<tovra::Error>& err, const EventData& data) {
  dds::SendResult(msg, kStrategyEventType, err, data);
}

// Sends the event of a failure before the operation and returns the failure.
tovra::Status Refuse(const tovra::Value& msg, tovra::Error err) {
  SendEvent(msg, err, {});
  return tovra::Fail(std::move(err));
}

}  // namespace

// Normalising is purely textual: "conf/./x" with "a.json" gives "conf/x/a.json", whether or not
// the folder exists.
std::string JoinPath(const std::string& folder, const std::string& file) {
  return (std::filesystem::path(folder) / file).lexically_normal().string();
}

tovra::Status Manager::ProcessMessage(const std::string& topic, const tovra::Value& msg) {
  logger::Log().Infof("alarm action manager process message: topic=%s payload=%v", topic, msg);
  if (!store) return Refuse(msg, tovra::Error(kNotInitialized));

  // The message is turned into text once, so that the same text can be decoded as a bare request
  // and, if needed, as an envelope.
  auto text = tovra::Marshal(msg);
  if (!text) return Refuse(msg, text.error());
  managerProcessMessageRequest req;
  if (auto decoded = tovra::Unmarshal(*text, req); !decoded) return Refuse(msg, decoded.error());
  // No operation at the top level suggests a wrapped message such as {"data": {"strategyOpt":
  // "delete", "strategyId": "7"}}; the request is then read from "data". Without usable data the
  // first decoding stands.
  if (req.StrategyOpt.empty()) {
    managerProcessMessageEnvelope env;
    if (tovra::Unmarshal(*text, env) && !env.Data.is_null()) {
      if (auto inner = tovra::FromValue(env.Data, req); !inner) return Refuse(msg, inner.error());
    }
  }
  Strategy strategy{.StrategyName = req.StrategyName, .StrategyId = req.StrategyId, .TriggerAction = req.TriggerAction};
  // A strategy id at the top level wins; "msg" is read only when that id is empty.
  if (strategy.StrategyId.empty() && !req.Msg.is_null()) {
    if (auto inner = tovra::FromValue(req.Msg, strategy); !inner) return Refuse(msg, inner.error());
  }

  // " Update " becomes "update". An empty option, "create" and "update" all take the upsert path,
  // so creating an existing id replaces it.
  const std::string opt = tovra::ToLower(tovra::TrimSpace(req.StrategyOpt));
  tovra::Status done;
  if (opt.empty() || opt == "create" || opt == "update") {
    done = UpsertStrategy(strategy);
  } else if (opt == "delete") {
    done = DeleteStrategy(strategy.StrategyId);
  } else if (opt != "query") {
    done = tovra::Fail("invalid strategyOpt: " + req.StrategyOpt);
  }
  // The default status is success, so "query" also gets here and rewrites the export. Export
  // failures are just logged and leave the outcome of the operation unchanged.
  if (done) saveAlarmActions();

  std::optional<tovra::Error> err;
  if (!done) err = done.error();
  SendEvent(msg, err, {{"strategyId", strategy.StrategyId}, {"strategyOpt", opt}});
  return done;
}

tovra::Status Manager::HandleAlarm(const model::AiAlarmData* alarm) {
  // Having no store, executor or alarm counts as nothing to do, not as a failure.
  if (!store || !executor || alarm == nullptr) return {};
  const std::vector<Strategy> matched = store->MatchedStrategies(alarm);
  if (matched.empty()) return {};
  auto& log = logger::Log();
  log.Infof("alarm action manager found %d matched strategies for alarmId=%d, cameraId=%d, alarmType=%d",
            matched.size(), alarm->ID, alarm->CameraID, alarm->AlarmType);
  tovra::Status first;
  for (const Strategy& s : matched) {
    // The alarm type selects strategies, not single actions: if a strategy has actions of types 3
    // and 5, an alarm of type 5 hands both to the executor.
    for (const ActionItem& action : s.TriggerAction) {
      auto ran = executor->execute(action, *alarm, s.StrategyId);
      if (ran) continue;
      log.Infof("alarm action execute failed, strategyId=%s, alarmId=%d, messageType=%s, err=%v", s.StrategyId,
                alarm->ID, action.MessageType, ran.error());
      // A status tests true while it holds success, so this stores the first failure and keeps it
      // when later actions fail too.
      if (first) first = ran;
    }
  }
  return first;
}

tovra::Status Manager::UpsertStrategy(const Strategy& s) {
  if (!store) return tovra::Fail(kNotInitialized);
  return store->Upsert(s);
}

tovra::Status Manager::DeleteStrategy(const std::string& strategyId) {
  if (!store) return tovra::Fail(kNotInitialized);
  return store->Delete(strategyId);
}

std::vector<ActionItem> Manager::GetAllActions() const {
  std::vector<ActionItem> out;
  if (!store) return out;
  // The loop owns a copy of the list, so moving the actions out leaves the store untouched.
  for (Strategy& s : store->GetAllStrategies()) {
    for (ActionItem& a : s.TriggerAction) out.push_back(std::move(a));
  }
  return out;
}

void Manager::Stop() {
  if (executor) executor->stop();
}

// A copy of every action for other programs on the robot; nothing here reads it back.
void Manager::saveAlarmActions() const {
  auto& log = logger::Log();
  const std::vector<ActionItem> actions = GetAllActions();
  auto text = tovra::MarshalIndent(actions);
  if (!text) {
    log.Errorf("saveAlarmActions: marshal failed: %v", text.error());
    return;
  }
  const std::string folder = config::Cfg()->AlarmConfigPath;
  const std::string path = JoinPath(folder, kActionExportFileName);
  if (auto made = MakeFolders(std::filesystem::path(path).parent_path()); !made) {
    log.Errorf("saveAlarmActions: mkdir failed: %v", made.error());
    return;
  }
  std::string step;
  if (auto written = WriteFileReplacing(path, *text, &step); !written) {
    if (step == "rename") {
      log.Errorf("saveAlarmActions: rename failed: %v", written.error());
    } else {
      log.Errorf("saveAlarmActions: write failed: %v", written.error());
    }
    return;
  }
  log.Infof("saveAlarmActions: saved %d actions to %s", actions.size(), path);
}

tovra::Result<std::shared_ptr<Manager>> NewManager(const std::string& filePath, engine::Engine& engine) {
  auto store = std::make_shared<StrategyStore>(filePath);
  if (auto loaded = store->Load(); !loaded) return tovra::Fail(loaded.error());
  return std::make_shared<Manager>(std::move(store), std::make_shared<rpcExecutor>(engine));
}

tovra::Status InitGlobal(const std::string& filePath, engine::Engine& engine) {
  auto made = NewManager(filePath, engine);
  if (!made) return tovra::Fail(made.error());
  // Reached only when loading worked; a failed call leaves the slot as it was.
  global.store(*made);
  return {};
}

void StopGlobal() {
  // The local pointer keeps the manager alive during Stop even if the slot is given another one
  // meanwhile.
  if (auto m = global.load()) m->Stop();
}

std::shared_ptr<Manager> globalManager() { return global.load(); }

}  // namespace alarmaction
