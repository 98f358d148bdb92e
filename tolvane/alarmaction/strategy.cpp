/*
 * Cleans and checks strategies; normalising has to come first, because a message type of blanks
 * passes the emptiness check until it is trimmed.
 */
#include "alarmaction/strategy.hpp"

#include "tovra/format.hpp"

namespace alarmaction {

void normalizeStrategy(Strategy& s) {
  s.StrategyName = tovra::TrimSpace(s.StrategyName);
  s.StrategyId = tovra::TrimSpace(s.StrategyId);
  for (ActionItem& a : s.TriggerAction) {
    a.MessageType = tovra::TrimSpace(a.MessageType);
    a.Opt = tovra::TrimSpace(tovra::ToLower(a.Opt));
  }
}

tovra::Status validateStrategy(const Strategy& s) {
  if (s.StrategyId.empty()) return tovra::Fail("strategyId is required");
  if (s.TriggerAction.empty()) return tovra::Fail("triggerAction is required");
  for (std::size_t i = 0; i < s.TriggerAction.size(); ++i) {
    if (s.TriggerAction[i].MessageType.empty()) {
      // The index counts from 0, so a fault in the second action is reported as triggerAction[1].
      return tovra::Fail(tovra::Sprintf("triggerAction[%d].messageType is required", i));
    }
  }
  return {};
}

}  // namespace alarmaction
