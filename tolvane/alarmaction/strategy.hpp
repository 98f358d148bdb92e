// Alarm strategies as the strategy file holds them: which alarm types trigger which actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace alarmaction {

// One request to a robot service, named by MessageType, carrying Data as its task data.
struct ActionItem {
  std::string MessageType;
  std::string Opt;  // kept lower-cased and trimmed; not sent
  std::int64_t Type = 0;  // the alarm type that makes the strategy match
  tovra::Value Data;
  std::int64_t Timeout = 0;  // seconds; 0 or less: the longest wait
  std::optional<bool> Enabled;  // false: skipped

  static constexpr auto Fields() {
    using Self = ActionItem;
    return std::tuple{TOVRA_FIELD(MessageType, "messageType"),   TOVRA_FIELD(Opt, "opt"),
                      TOVRA_FIELD(Type, "type"),                 TOVRA_FIELD(Data, "data"),
                      TOVRA_FIELD(Timeout, "timeout").OmitEmpty(), TOVRA_FIELD(Enabled, "enabled").OmitEmpty()};
  }
  bool operator==(const ActionItem&) const = default;
};

struct Strategy {
  std::string StrategyName;
  std::string StrategyId;
  std::vector<ActionItem> TriggerAction;

  static constexpr auto Fields() {
    using Self = Strategy;
    return std::tuple{TOVRA_FIELD(StrategyName, "strategyName"), TOVRA_FIELD(StrategyId, "strategyId"),
                      TOVRA_FIELD(TriggerAction, "triggerAction")};
  }
  bool operator==(const Strategy&) const = default;
};

// The strategy file "alarm_strategies.json".
struct StrategyConfig {
  std::int64_t Version = 1;  // 0 or less reads as 1
  std::vector<Strategy> Strategies;

  static constexpr auto Fields() {
    using Self = StrategyConfig;
    return std::tuple{TOVRA_FIELD(Version, "version"), TOVRA_FIELD(Strategies, "strategies")};
  }
  bool operator==(const StrategyConfig&) const = default;
};

// Trims the names and ids and lower-cases the options, in place.
void normalizeStrategy(Strategy& s);
// The first rule the normalised strategy breaks.
tovra::Status validateStrategy(const Strategy& s);

}  // namespace alarmaction
