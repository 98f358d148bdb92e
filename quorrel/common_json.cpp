#include "common_json.hpp"

#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "c_text.hpp"
#include "json_text.hpp"
#include "root_members.hpp"

namespace {

using nlohmann::json;

// A byte below 0x80 as the JSON writer writes it inside a string; false for the bytes of
// longer UTF-8 sequences, which the writer checks and may replace.
bool append_ascii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c >= 0x80) return false;
  if (c < 0x20) {
    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escaped, sizeof escaped);
  } else {
    out += static_cast<char>(c);
  }
  return true;
}

}  // namespace

bool read_common_fields(const char* text, CommonFields& fields) {
  static constexpr std::string_view kNames[] = {"message", "timestamp", "seq"};
  RootMember members[std::size(kNames)];
  read_root_members(text, kNames, members);
  CommonFields read = fields;
  if (!take_member(read.message, members[0]) || !take_member(read.timestamp, members[1]) ||
      !take_member(read.seq, members[2])) {
    return false;
  }
  fields = std::move(read);
  return true;
}

const char* common_callback_text(std::string_view message, uint32_t seq, uint64_t timestamp) {
  thread_local std::string text;
  if (text.capacity() > kCallbackTextKept) std::string().swap(text);
  text.assign(R"({"message":")");
  for (std::size_t i = 0; i < message.size(); ++i) {
    const std::size_t run = i;
    while (i < message.size() && is_plain_json_byte(static_cast<unsigned char>(message[i]))) ++i;
    text.append(message.data() + run, i - run);
    if (i < message.size() && !append_ascii(text, static_cast<unsigned char>(message[i]))) {
      // Non-ASCII text: the writer's own checks of UTF-8 decide.
      return callback_text(
          json{{"message", std::string(message)}, {"seq", seq}, {"timestamp", timestamp}});
    }
  }
  text += R"(","seq":)";
  append_json_number(text, seq);
  text += R"(,"timestamp":)";
  append_json_number(text, timestamp);
  text += '}';
  return text.c_str();
}
