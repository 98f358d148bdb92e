// Records carried on the platform link.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "tovra/json.hpp"

namespace app {

// The inbound envelope of every platform frame; also what the GB gateway relay sends.
struct ServerWSMessage {
  std::string MessageType;
  tovra::Value Data;  // handed to the handler as decoded; null when the frame has none

  static constexpr auto Fields() {
    using Self = ServerWSMessage;
    return std::tuple{TOVRA_FIELD(MessageType, "messageType"), TOVRA_FIELD(Data, "data")};
  }
};

// The identifying part of a task command's data.
struct DDSWSRequestData {
  std::string Name;
  std::string TaskOpt;
  std::string TaskId;

  static constexpr auto Fields() {
    using Self = DDSWSRequestData;
    return std::tuple{TOVRA_FIELD(Name, "name"), TOVRA_FIELD(TaskOpt, "taskOpt"), TOVRA_FIELD(TaskId, "taskId")};
  }
};

// The outbound event that reports a task's outcome to the platform.
struct DDSWSResponse {
  std::string MessageType;
  std::int32_t Code = 0;
  std::string Message;
  std::string TaskId;
  std::string TaskOpt;
  tovra::Value Data;  // null when absent

  static constexpr auto Fields() {
    using Self = DDSWSResponse;
    return std::tuple{TOVRA_FIELD(MessageType, "messageType"), TOVRA_FIELD(Code, "code"),
                      TOVRA_FIELD(Message, "message"),         TOVRA_FIELD(TaskId, "taskId"),
                      TOVRA_FIELD(TaskOpt, "taskOpt"),         TOVRA_FIELD(Data, "data")};
  }
};

}  // namespace app
