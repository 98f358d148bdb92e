#include "root_members.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "json_path.hpp"
#include "json_text.hpp"

namespace {

using nlohmann::json;
using Kind = RootMember::Kind;

// Receives the parser's events and keeps the last value of each wanted root member.
class MemberRecorder {
 public:
  MemberRecorder(std::span<const std::string_view> names, std::span<RootMember> members)
      : names_(names), members_(members) {}

  bool null() { return other(); }
  bool boolean(bool v) {
    if (RootMember* m = value(Kind::boolean)) m->flag = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) { return number(static_cast<uint64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // A float too large for a 64-bit integer is refused by every getter, as any other kind.
    const std::optional<uint64_t> bits = truncated_bits(v);
    return bits ? number(*bits) : other();
  }
  bool string(json::string_t& v) {
    if (RootMember* m = value(Kind::text)) m->text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return other(); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) pending_ = std::find(names_.begin(), names_.end(), k) - names_.begin();
    return true;
  }
  // The error the document parser throws.
  template <typename Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    throw error;
  }

 private:
  // The member whose key came last, given a value of kind; none for values deeper down or of
  // members not asked for.
  RootMember* value(Kind kind) {
    if (depth_ != 1 || pending_ >= names_.size()) return nullptr;
    RootMember& m = members_[pending_];
    pending_ = names_.size();
    m = RootMember{kind};
    return &m;
  }
  bool number(uint64_t bits) {
    if (RootMember* m = value(Kind::number)) m->bits = bits;
    return true;
  }
  bool other() {
    value(Kind::other);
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

  std::span<const std::string_view> names_;
  std::span<RootMember> members_;
  int depth_ = 0;
  std::size_t pending_ = names_.size();
};

// The usual text, read by hand: one object of plain members whose values are strings, unsigned
// integers, true or false, handed to the recorder as the parser hands them. Anything else (or
// any doubt, such as a \\u escape or a byte above 0x7F) gives up, and the parser reads the text.
class PlainObjectReader {
 public:
  explicit PlainObjectReader(const char* text) : p_(text) {}

  // False when the text is not of the plain form; the recorder may then hold a part of it.
  bool read(MemberRecorder& recorder) {
    skip_space();
    if (*p_++ != '{') return false;
    recorder.start_object(0);
    skip_space();
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string text;
        if (!string(text)) return false;
        recorder.key(text);
        skip_space();
        if (*p_++ != ':') return false;
        skip_space();
        if (!value(recorder, text)) return false;
        skip_space();
        const char c = *p_++;
        if (c == '}') break;
        if (c != ',') return false;
        skip_space();
      }
    }
    recorder.end_object();
    skip_space();
    return *p_ == '\0';
  }

 private:
  void skip_space() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }

  // text: a buffer to reuse.
  bool value(MemberRecorder& recorder, std::string& text) {
    if (*p_ == '"') {
      text.clear();
      if (!string(text)) return false;
      recorder.string(text);
      return true;
    }
    if (literal("true")) return recorder.boolean(true);
    if (literal("false")) return recorder.boolean(false);
    uint64_t n = 0;
    if (!unsigned_integer(n)) return false;
    return recorder.number_unsigned(n);
  }

  // What follows is checked by the caller, as after any value.
  bool literal(std::string_view word) {
    if (std::strncmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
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

}  // namespace

void read_root_members(const char* text, std::span<const std::string_view> names,
                       std::span<RootMember> members) {
  MemberRecorder by_hand(names, members);
  if (PlainObjectReader(text).read(by_hand)) return;
  std::fill(members.begin(), members.end(), RootMember{});
  MemberRecorder recorder(names, members);
  json::sax_parse(text, &recorder, json::input_format_t::json, true, false);
}

bool take_member(std::string& out, RootMember& member) {
  if (member.kind == Kind::absent) return true;
  if (member.kind != Kind::text) return false;
  out = std::move(member.text);
  return true;
}

bool take_member(uint64_t& out, const RootMember& member) {
  if (member.kind == Kind::absent) return true;
  if (member.kind != Kind::number) return false;
  out = member.bits;
  return true;
}

bool take_member(int32_t& out, const RootMember& member) {
  switch (member.kind) {
    case Kind::absent:
      return true;
    case Kind::boolean:
      out = member.flag ? 1 : 0;
      return true;
    case Kind::number:
      out = static_cast<int32_t>(static_cast<uint32_t>(member.bits));  // low 32 bits, modular
      return true;
    default:
      return false;
  }
}

bool take_member(bool& out, const RootMember& member) {
  if (member.kind == Kind::absent) return true;
  if (member.kind != Kind::boolean) return false;
  out = member.flag;
  return true;
}
