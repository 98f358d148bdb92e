/*
 * Builds the result texts by appending fixed key fragments and converted values to one string. The
 * key order is written out by hand, so a new key must be put at its sorted place.
 */
#include "reply_text.hpp"

#include "json_text.hpp"

namespace {

// With replace, append_json_string does not throw on bytes that are not UTF-8.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

std::string reply_text(bool taken, const TaskReplyType& reply) {
  const ResponseHeader& header = reply.header();
  std::string text;
  // The keys, the numbers and the quotes take less than this.
  text.reserve(128 + header.error().message().size() + header.serverId().size() +
               reply.taskResult().size());
  text = R"({"code":)";
  append_json_number(text, header.error().code());
  text += R"(,"message":)";
  append_json_string(text, header.error().message(), kReplace);
  text += taken ? R"(,"result":true,"serverId":)" : R"(,"result":false,"serverId":)";
  append_json_string(text, header.serverId(), kReplace);
  text += R"(,"taskResult":)";
  append_json_string(text, reply.taskResult(), kReplace);
  text += R"(,"timestamp":)";
  append_json_number(text, header.timestamp());
  text += '}';
  return text;
}

// Code 5 with message "x" gives {"code":5,"message":"x","result":false}.
std::string failure_text(int32_t code, std::string_view message) {
  std::string text = R"({"code":)";
  append_json_number(text, code);
  text += R"(,"message":)";
  append_json_string(text, message, kReplace);
  text += R"(,"result":false})";
  return text;
}
