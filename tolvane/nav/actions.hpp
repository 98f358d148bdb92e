// Device actions of a navigation sequence: how an operation is named for each device, how an
// in-between action is ended and what travels to the robot as an action's task data.
#pragma once

#include <map>
#include <string>

#include "nav/nav_info.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace nav {

// Service name -> semantic operation -> the operation the device expects; the row "default"
// serves every other service.
extern const std::map<std::string, std::map<std::string, std::string>> actionSemanticMapping;

// The operation an in-between action was started with -> the operation that ends it.
extern const std::map<std::string, std::string> actionStopOptMapping;

// The service's entry for `opt`, else the "default" entry, else `opt` unchanged.
std::string mapSemanticAction(const std::string& service, const std::string& opt);

// One in-between action that was started and is to be ended after the next point's reply.
struct runningInterAction {
  std::string topicName;  // the action's service
  Action payload;         // the action as the command gave it
};

// The members of a JSON object as a map; empty for any other value.
Action cloneMap(const tovra::Value& object);

// The action that ends an in-between action started with `payload`: its "endData" object, or
// the payload with "opt" set to the end operation. Fails with "endData is not object".
tovra::Result<Action> buildInterActionEndPayload(const std::string& service, const Action& payload);

// The action's "data" object as the task data text, its "opt" mapped for the device; empty
// when the action carries no usable payload.
std::string normalizeActionPayload(const std::string& service, const Action& action);

// The action's "messageType" when it is a text, else empty.
std::string ActionService(const Action& action);

}  // namespace nav
