// Task outcomes reported to the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "app/ws_message.hpp"
#include "server/server.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace dds {

// The keys of app::DDSWSResponse, with data of its own type: a record given as data goes out
// with its fields in their order, as any record does.
template <class D>
struct ResultEvent {
  std::string MessageType;
  std::int32_t Code = 0;
  std::string Message;
  std::string TaskId;
  std::string TaskOpt;
  D Data;

  static constexpr auto Fields() {
    using Self = ResultEvent;
    return std::tuple{TOVRA_FIELD(MessageType, "messageType"), TOVRA_FIELD(Code, "code"),
                      TOVRA_FIELD(Message, "message"),         TOVRA_FIELD(TaskId, "taskId"),
                      TOVRA_FIELD(TaskOpt, "taskOpt"),         TOVRA_FIELD(Data, "data")};
  }
};

inline constexpr std::int32_t kTaskFailedCode = 1001;

// Sends one event on the platform link (lost while the link is down): taskId and taskOpt come
// from the command's data `msg` (both empty when it does not decode into them), the code is 0,
// or 1001 with err's text, and `data` goes out as "data".
template <class M, class D>
void SendResult(const M& msg, const std::string& messageType, const std::optional<tovra::Error>& err,
                const D& data) {
  tovra::Result<app::DDSWSRequestData> ids = tovra::ConvertParam<app::DDSWSRequestData>(msg);
  ResultEvent<D> event{.MessageType = messageType, .Data = data};
  if (err) {
    event.Code = kTaskFailedCode;
    event.Message = err->Text();
  }
  if (ids) {
    event.TaskId = ids->TaskId;
    event.TaskOpt = ids->TaskOpt;
  }
  if (auto link = server::Current()) link->SendResult(event);
}

}  // namespace dds
