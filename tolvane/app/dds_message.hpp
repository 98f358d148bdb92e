// JSON texts exchanged with the DDS messaging library.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "tovra/json.hpp"

namespace app {

// A request/reply request, sent as its JSON text.
struct DDSRpcRequest {
  std::string ClientId;
  std::string ServiceName;
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::string Data;
  bool Async = false;
  std::int64_t Timeout = 0;  // whole seconds
  std::string TaskData;      // a JSON text

  static constexpr auto Fields() {
    using Self = DDSRpcRequest;
    return std::tuple{TOVRA_FIELD(ClientId, "clientId"), TOVRA_FIELD(ServiceName, "serviceName"),
                      TOVRA_FIELD(Timestamp, "timestamp"), TOVRA_FIELD(Data, "data"),
                      TOVRA_FIELD(Async, "async"),         TOVRA_FIELD(Timeout, "timeout"),
                      TOVRA_FIELD(TaskData, "taskData")};
  }
};

// The reply of a request/reply call.
struct DDSRpcResponse {
  bool Result = false;
  std::string ServerId;
  std::int64_t Timestamp = 0;
  std::int32_t Code = 0;
  std::string Message;
  std::string TaskResult;  // a JSON text

  static constexpr auto Fields() {
    using Self = DDSRpcResponse;
    return std::tuple{TOVRA_FIELD(Result, "result"),       TOVRA_FIELD(ServerId, "serverId"),
                      TOVRA_FIELD(Timestamp, "timestamp"), TOVRA_FIELD(Code, "code"),
                      TOVRA_FIELD(Message, "message"),     TOVRA_FIELD(TaskResult, "taskResult")};
  }
};

// A message on a common topic.
struct DDSCommonRequest {
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::int64_t Seq = 0;
  std::string Message;  // a JSON text

  static constexpr auto Fields() {
    using Self = DDSCommonRequest;
    return std::tuple{TOVRA_FIELD(Timestamp, "timestamp"), TOVRA_FIELD(Seq, "seq"),
                      TOVRA_FIELD(Message, "message")};
  }
};

}  // namespace app
