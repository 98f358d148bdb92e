// The JSON texts of the common message on the publish and receive paths, read and written
// without building a document: each gives exactly what parsing into a document with
// get_json_value, or writing the object with callback_text, gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CommonFields {
  std::string message;
  uint64_t timestamp = 0;
  uint64_t seq = 0;
};

// Reads the root members "message", "timestamp" and "seq" as get_json_value reads them from
// the parsed text: a missing member (or a root that is no object) leaves its field unchanged;
// of repeated keys the last counts. Throws nlohmann::json::parse_error for a text that is no
// JSON; false when a member has a kind its field does not take.
bool read_common_fields(const char* text, CommonFields& fields);

// The callback's text {"message":...,"seq":...,"timestamp":...}, in the calling thread's
// buffer as callback_text keeps it.
const char* common_callback_text(std::string_view message, uint32_t seq, uint64_t timestamp);
