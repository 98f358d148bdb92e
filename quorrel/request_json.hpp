// The request text that DDS_SendRpcRequest takes, read into a request sample.
#pragma once

#include <cstdint>

#include "commandrpc.h"

// Seconds a call waits for its reply when the text names no "timeout".
inline constexpr int32_t kDefaultTimeoutS = 5;

// Reads "clientId", "serviceName", "timestamp", "data", "async", "taskData" and "timeout" as
// get_json_value reads them from the parsed text: a missing key leaves its field as it is in
// request (timeout_s: kDefaultTimeoutS). False when a key has a kind its field does not take;
// throws nlohmann::json::parse_error for a text that is no JSON.
bool read_request(const char* text, TaskRequestType& request, int32_t& timeout_s);
