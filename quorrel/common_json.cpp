#include "common_json.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "c_text.hpp"
#include "json_path.hpp"
#include "json_text.hpp"

namespace {

using nlohmann::json;

// Receives the parser's events and keeps the last value of each wanted root member.
class FieldReader {
 public:
  explicit FieldReader(CommonFields& fields) : fields_(fields) {}

  bool null() { return value(Kind::other); }
  bool boolean(bool) { return value(Kind::other); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<uint64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    const auto bits = truncated_bits(v);
    return bits ? number(*bits) : value(Kind::other);
  }
  bool string(json::string_t& v) {
    if (depth_ == 1 && pending_ == Field::message) fields_.message = std::move(v);
    return value(Kind::text);
  }
  bool binary(json::binary_t&) { return value(Kind::other); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    pending_ = k == "message"     ? Field::message
               : k == "timestamp" ? Field::timestamp
               : k == "seq"       ? Field::seq
                                  : Field::none;
    return true;
  }
  // The error the document parser throws.
  template <typename Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    throw error;
  }

  // True when every member present has a kind its field takes.
  bool accepted() const {
    return message_ != State::refused && timestamp_ != State::refused && seq_ != State::refused;
  }

 private:
  enum class Field { none, message, timestamp, seq };
  enum class Kind { text, number, other };
  enum class State { absent, taken, refused };

  bool number(uint64_t bits) {
    if (depth_ == 1 && pending_ == Field::timestamp) fields_.timestamp = bits;
    if (depth_ == 1 && pending_ == Field::seq) fields_.seq = bits;
    return value(Kind::number);
  }
  // A value of the root member whose key came last; values deeper down are no member's.
  bool value(Kind kind) {
    if (depth_ != 1) return true;
    switch (pending_) {
      case Field::message:
        message_ = kind == Kind::text ? State::taken : State::refused;
        break;
      case Field::timestamp:
        timestamp_ = kind == Kind::number ? State::taken : State::refused;
        break;
      case Field::seq:
        seq_ = kind == Kind::number ? State::taken : State::refused;
        break;
      case Field::none:
        break;
    }
    pending_ = Field::none;
    return true;
  }
  bool open() {
    value(Kind::other);  // an object or array as a member's value
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  CommonFields& fields_;
  int depth_ = 0;
  Field pending_ = Field::none;
  State message_ = State::absent;
  State timestamp_ = State::absent;
  State seq_ = State::absent;
};

// The usual text, read by hand: one object of plain members whose values are strings or
// unsigned integers, handed to the reader as the parser hands them. Anything else (or any
// doubt, such as a \\u escape or a byte above 0x7F) gives up, and the parser reads the text.
class PlainObjectReader {
 public:
  explicit PlainObjectReader(const char* text) : p_(text) {}

  // False when the text is not of the plain form; the reader may then hold a part of it.
  bool read(FieldReader& reader) {
    skip_space();
    if (*p_++ != '{') return false;
    reader.start_object(0);
    skip_space();
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string text;
        if (!string(text)) return false;
        reader.key(text);
        skip_space();
        if (*p_++ != ':') return false;
        skip_space();
        if (*p_ == '"') {
          text.clear();
          if (!string(text)) return false;
          reader.string(text);
        } else {
          uint64_t n = 0;
          if (!unsigned_integer(n)) return false;
          reader.number_unsigned(n);
        }
        skip_space();
        const char c = *p_++;
        if (c == '}') break;
        if (c != ',') return false;
        skip_space();
      }
    }
    reader.end_object();
    skip_space();
    return *p_ == '\0';
  }

 private:
  void skip_space() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }

  bool string(std::string& out) {
    if (*p_++ != '"') return false;
    for (;;) {
      const char* run = p_;
      while (is_plain_json_byte(static_cast<unsigned char>(*p_))) ++p_;
      out.append(run, p_);
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;
      }
    }
  }

  // 0 or a digit 1-9 and up to 18 more digits, not followed by a fraction or exponent.
  bool unsigned_integer(uint64_t& out) {
    const char* start = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (*p_ >= '0' && *p_ <= '9' && p_ - start < 19) out = out * 10 + (*p_++ - '0');
      if (p_ == start) return false;
    }
    return !((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E');
  }

  const char* p_;
};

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
  CommonFields by_hand = fields;
  FieldReader hand_reader(by_hand);
  if (PlainObjectReader(text).read(hand_reader)) {
    if (hand_reader.accepted()) fields = std::move(by_hand);
    return hand_reader.accepted();
  }
  FieldReader reader(fields);
  json::sax_parse(text, &reader, json::input_format_t::json, true, false);
  return reader.accepted();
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
