/*
 * Turns an action from a navigation command into the task data text for its service, and derives
 * the action that ends it. A start or after action goes straight to normalizeActionPayload, which
 * copies the "data" object and maps its "opt". An end action is first built by
 * buildInterActionEndPayload and then takes the same way, so its operation is mapped once more.
 * The functions keep no state, and an empty text is how an unusable payload is reported.
 */
#include "nav/actions.hpp"

#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace nav {

const std::map<std::string, std::map<std::string, std::string>> actionSemanticMapping = {
    {"default", {{"Start", "Start"}, {"Stop", "Stop"}}},
    {"PeripheralCmd", {{"Start", "FLASH_LIGHT_ON"}, {"Stop", "FLASH_LIGHT_OFF"}}},
};

// Keys are the operation as the command wrote it, before mapSemanticAction, and upper and lower
// case differ: "on" gives "off", "oN" finds nothing.
const std::map<std::string, std::string> actionStopOptMapping = {
    {"FLASH_LIGHT_ON", "FLASH_LIGHT_OFF"},
    {"FLASH_LIGHT_OFF", "FLASH_LIGHT_OFF"},
    {"ON", "OFF"},
    {"On", "Off"},
    {"on", "off"},
    {"START", "FLASH_LIGHT_OFF"},
    {"Start", "FLASH_LIGHT_OFF"},
    {"start", "FLASH_LIGHT_OFF"},
};

// Both rows match the exact text. For "PeripheralCmd", "Stop" gives "FLASH_LIGHT_OFF", while "ON"
// is in neither row and comes back as "ON".
std::string mapSemanticAction(const std::string& service, const std::string& opt) {
  for (const std::string& row : {service, std::string("default")}) {
    auto table = actionSemanticMapping.find(row);
    if (table == actionSemanticMapping.end()) continue;
    if (auto entry = table->second.find(opt); entry != table->second.end()) return entry->second;
  }
  return opt;
}

Action cloneMap(const tovra::Value& object) {
  Action copy;
  if (!object.is_object()) return copy;
  for (const auto& [key, value] : object.items()) copy.emplace(key, value);
  return copy;
}

std::string ActionService(const Action& action) {
  auto it = action.find("messageType");
  return it != action.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

tovra::Result<Action> buildInterActionEndPayload(const std::string& service, const Action& payload) {
  if (auto end = payload.find("endData"); end != payload.end()) {
    if (!end->second.is_object()) return tovra::Fail("endData is not object");
    Action endPayload = cloneMap(end->second);
    // The "endData" object is a whole action with a "data" member of its own, for
    // normalizeActionPayload reads that member. A "messageType" it already has is kept.
    endPayload.try_emplace("messageType", service);
    return endPayload;
  }
  Action endPayload = payload;
  auto data = payload.find("data");
  // A text that holds an object has no start operation here: the device's own stop serves.
  Action endData = data != payload.end() ? cloneMap(data->second) : Action();
  // Used unless the start operation is in the stop table: {"opt":"on","level":2} becomes
  // {"opt":"off","level":2}, with the other members kept.
  std::string endOpt = mapSemanticAction(service, "Stop");
  if (auto opt = endData.find("opt"); opt != endData.end() && opt->second.is_string()) {
    const std::string& startOpt = opt->second.get_ref<const std::string&>();
    if (auto mapped = actionStopOptMapping.find(startOpt); !startOpt.empty() && mapped != actionStopOptMapping.end()) {
      endOpt = mapped->second;
    }
  }
  endData["opt"] = endOpt;
  endPayload["data"] = tovra::Value(endData);
  return endPayload;
}

std::string normalizeActionPayload(const std::string& service, const Action& action) {
  auto& log = logger::Log();
  auto found = action.find("data");
  if (found == action.end()) return "";
  const tovra::Value& raw = found->second;
  Action data;
  if (raw.is_object()) {
    data = cloneMap(raw);
  } else if (raw.is_string()) {
    const std::string& text = raw.get_ref<const std::string&>();
    if (tovra::TrimSpace(text).empty()) return "";
    tovra::Result<tovra::Value> decoded = tovra::ToInterface(text);
    if (!decoded) {
      log.Infof("decode action payload data failed, topic=%s, data=%s, err=%v", service, text, decoded.error());
      return "";
    }
    if (!decoded->is_object() || decoded->empty()) {
      log.Infof("action payload data is not object, topic=%s, data=%s", service, text);
      return "";
    }
    data = cloneMap(*decoded);
  }
  if (data.empty()) return "";
  if (auto opt = data.find("opt"); opt != data.end() && opt->second.is_string()) {
    const std::string text = opt->second.get<std::string>();
    // Trimming serves this test alone: " Start" keeps its blank, matches no row and is sent as it
    // stands.
    if (tovra::TrimSpace(text).empty()) return "";
    opt->second = mapSemanticAction(service, text);
  }
  std::string encoded = tovra::ToString(data);
  log.Infof("normalized action payload data, topic=%s, data=%s", service, encoded);
  return encoded;
}

}  // namespace nav
