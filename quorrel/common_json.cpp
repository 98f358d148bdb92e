/*
 * Picks the three common-message members out of a JSON text, and builds the callback's JSON by
 * appending its pieces in a per-thread buffer.
 */
#include "common_json.hpp"

#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "c_text.hpp"
#include "json_text.hpp"
#include "root_members.hpp"

bool read_common_fields(const char* text, CommonFields& fields) {
  static constexpr std::string_view kNames[] = {"message", "timestamp", "seq"};
  RootMember members[std::size(kNames)];
  read_root_members(text, kNames, members);
  // Works on a copy, so that a wrong kind in seq, checked last, does not leave the caller with a
  // new message and timestamp.
  CommonFields read = fields;
  if (!take_member(read.message, members[0]) || !take_member(read.timestamp, members[1]) ||
      !take_member(read.seq, members[2])) {
    return false;
  }
  fields = std::move(read);
  return true;
}

const char* common_callback_text(std::string_view message, uint32_t seq, uint64_t timestamp) {
  // Separate from callback_text's buffer, so a call to one does not overwrite the other's text.
  thread_local std::string text;
  if (text.capacity() > kCallbackTextKept) std::string().swap(text);
  text.assign(R"({"message":)");
  // Bytes that are no UTF-8 become U+FFFD, as in every callback text.
  append_json_string(text, message, nlohmann::json::error_handler_t::replace);
  text += R"(,"seq":)";
  append_json_number(text, seq);
  text += R"(,"timestamp":)";
  append_json_number(text, timestamp);
  text += '}';
  return text.c_str();
}
