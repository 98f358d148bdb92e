// The responses on "cameraOpt_resp": reading a received text and picking out the one that
// answers this run's request.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "dds/topic.hpp"
#include "snapwick/lines.hpp"
#include "snapwick/replies.hpp"
#include "tovra/error.hpp"

namespace snapwick {

inline constexpr const char* kResponseTopic = "cameraOpt_resp";

// The response object of a received text: the envelope's message when it reads as an object
// (repaired if need be), else the text itself as an object (repaired if need be).
tovra::Result<Response> extractCommonMessage(std::string_view raw);

// The response reader task: takes texts from the subscriber's queue until the queue is closed,
// `stop` is requested or the response carrying `requestId` is found (offered to respCh). The
// first text that gives no object is offered to errCh.
void subscribeCameraResp(std::stop_token stop, dds::DDSTopic& subscriber, const std::string& requestId,
                         Replies& replies, Lines& lines);

}  // namespace snapwick
