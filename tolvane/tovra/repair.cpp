#include "tovra/repair.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tovra/format.hpp"
#include "tovra/json.hpp"

namespace tovra {
namespace {

constexpr std::string_view kOpenFence = "```json";
constexpr std::string_view kCloseFence = "```";
constexpr int kNone = -1;  // what Peek gives outside the text

// Byte classes; a byte is taken as a Latin-1 code point.
bool IsSpaceByte(int c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }
bool IsLetterByte(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}
bool IsNumberStartByte(int c) {
  return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE);
}
bool IsNumberByte(int c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E'; }
int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Drops trailing Unicode white space (UTF-8); an invalid sequence ends the trimming.
std::string TrimRightSpace(std::string s) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (;;) {
    if (s.empty()) return s;
    unsigned char last = s.back();
    if (last == ' ' || (last >= 0x09 && last <= 0x0D)) {
      s.pop_back();
      continue;
    }
    bool cut = false;
    for (std::string_view sp : kSpaces) {
      if (s.ends_with(sp)) {
        s.resize(s.size() - sp.size());
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// The text of a valid JSON value without its insignificant blanks; nullopt when `s` is not
// exactly one valid JSON value. Tokens are copied as written. Iterative, so depth is free.
std::optional<std::string> CompactIfValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::vector<char> open;  // '{' or '['
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto string = [&] {  // at '"'
    std::size_t from = i++;
    while (i < s.size() && s[i] != '"') {
      unsigned char c = s[i];
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= s.size() || !hex(s[i])) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    out.append(s.substr(from, i - from));
    return true;
  };
  auto scalar = [&] {
    std::size_t from = i;
    char c = s[i];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') ++i;
      if (i < s.size() && s[i] == '0') {
        ++i;
      } else if (!digits()) {
        return false;
      }
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
      }
    } else {
      bool found = false;
      for (std::string_view lit : {"true", "false", "null"}) {
        if (s.substr(i).starts_with(lit)) {
          i += lit.size();
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    out.append(s.substr(from, i - from));
    return true;
  };

  // Each turn reads one value; containers push and are closed in the "after a value" step.
  skip();
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    char c = s[i];
    if (c == '{' || c == '[') {
      out.push_back(c);
      open.push_back(c);
      ++i;
      skip();
      char close = c == '{' ? '}' : ']';
      if (i < s.size() && s[i] == close) {
        out.push_back(close);
        open.pop_back();
        ++i;
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"' || !string()) return std::nullopt;
        skip();
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        out.push_back(':');
        ++i;
        skip();
        continue;
      } else {
        continue;
      }
    } else if (!scalar()) {
      return std::nullopt;
    }
    // After a value: separators and closing brackets until the next value is due.
    for (;;) {
      skip();
      if (open.empty()) {
        if (i != s.size()) return std::nullopt;
        return out;
      }
      if (i >= s.size()) return std::nullopt;
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        out.push_back(close);
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return std::nullopt;
      out.push_back(',');
      ++i;
      skip();
      if (open.back() == '{') {
        if (i >= s.size() || s[i] != '"' || !string()) return std::nullopt;
        skip();
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        out.push_back(':');
        ++i;
        skip();
      }
      break;
    }
  }
}

// A number text that holds ".", "e" or "E", rounded to single precision.
double ParseSingle(std::string_view t) {
  float f = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
  if (ptr != t.data() + t.size()) return 0;  // also a failed parse: ptr stays at the start
  if (ec != std::errc::result_out_of_range) return f;
  // Out of range: beyond the largest float gives an infinity, below the smallest gives zero.
  bool negative = t.front() == '-';
  std::size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    bool neg = !x.empty() && x.front() == '-';
    if (neg) x.remove_prefix(1);
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (neg) exponent = -exponent;
  }
  long long magnitude = 0;  // power of ten of the first significant digit
  std::size_t point = mantissa.find('.');
  std::size_t first = mantissa.find_first_of("123456789");
  if (point == std::string_view::npos) point = mantissa.size();
  magnitude = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  bool overflow = magnitude + exponent > 0;
  double r = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

// A signed 64-bit integer text; a syntax error gives 0, an overflow the nearest limit,
// whichever the scan meets first.
std::int64_t ParseInteger(std::string_view t) {
  bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return negative ? kMin : kMax;
    n = n * 10 + d;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative) return n >= kLimit ? kMax : static_cast<std::int64_t>(n);
  return n >= kLimit ? kMin : -static_cast<std::int64_t>(n);
}

// The working text with its read position. The bytes before the position and the bytes from
// it on are kept apart (the latter reversed), so reading, inserting and removing at the
// position are all O(1). The position may run past the end; nothing is edited there.
class WorkingText {
 public:
  explicit WorkingText(std::string_view s) : ahead_(s.rbegin(), s.rend()) {
    behind_.reserve(s.size() + s.size() / 8 + 16);  // room for the brackets and quotes it adds
    for (char c : s) Count(c, 1);
  }

  std::size_t Index() const { return behind_.size() + past_end_; }
  std::size_t Size() const { return behind_.size() + ahead_.size(); }
  std::size_t Ahead() const { return ahead_.size(); }

  // The byte at Index() + k, or kNone outside the text.
  int Peek(long k) const {
    long pos = static_cast<long>(Index()) + k;
    if (pos < 0 || pos >= static_cast<long>(Size())) return kNone;
    auto p = static_cast<std::size_t>(pos);
    if (p < behind_.size()) return static_cast<unsigned char>(behind_[p]);
    return static_cast<unsigned char>(ahead_[ahead_.size() - 1 - (p - behind_.size())]);
  }

  void Advance() {
    if (ahead_.empty()) {
      ++past_end_;
      return;
    }
    Count(ahead_.back(), -1);
    behind_.push_back(ahead_.back());
    ahead_.pop_back();
  }
  // Inserts b at the position and moves past it.
  void Insert(char b) { behind_.push_back(b); }
  // Removes the byte at the position.
  void RemoveCurrent() {
    if (past_end_ > 0 || ahead_.empty()) return;
    Count(ahead_.back(), -1);
    ahead_.pop_back();
  }
  // Removes the byte before the position; the position keeps pointing at the same byte.
  void RemovePrevious() {
    if (past_end_ > 0 || behind_.empty()) return;
    behind_.pop_back();
  }

  // True when quote q occurs at Index() + 2 or later.
  bool QuoteLater(char q) const {
    std::size_t n = q == '"' ? double_quotes_ : single_quotes_;
    if (Peek(0) == static_cast<unsigned char>(q)) --n;
    if (Peek(1) == static_cast<unsigned char>(q)) --n;
    return n > 0;
  }

  // Bytes [from, Index()), which all lie behind the position.
  std::string Slice(std::size_t from) const { return behind_.substr(from); }

 private:
  void Count(char c, int d) {
    if (c == '"') double_quotes_ += d;
    if (c == '\'') single_quotes_ += d;
  }

  std::string behind_;
  std::string ahead_;  // reversed: back() is the byte at the position
  std::size_t past_end_ = 0;
  std::size_t double_quotes_ = 0;  // counts within ahead_
  std::size_t single_quotes_ = 0;
};

enum class Marker { kNone, kObjectKey, kObjectValue };

bool IsEmptyText(const Value& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// The lenient reader. Containers are frames on an explicit stack, so nesting costs heap, not
// call depth; the reader stops at kRepairMaxDepth open containers.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // One value from the position; nullopt when the nesting went too deep.
  std::optional<Value> ParseJSON();

 private:
  struct Frame {
    bool object;
    Value value;
    std::string key;
    int c = kNone;  // the object loop's remembered byte; kNone stands for b false
    std::size_t ahead_before_key = 0;
    enum class Wait { kKey, kValue, kElement } wait = Wait::kElement;
  };

  bool Dispatch(Value& leaf);
  bool Enter(Frame& f);
  bool Resume(Frame& f, Value v);
  bool ObjectLoop(Frame& f);
  bool KeyLoop(Frame& f);
  bool AfterKey(Frame& f);
  void CloseObject();
  void CloseArray();

  Value ParseString(char quote);
  bool ParseNumber(Value& out);
  Value ParseBooleanOrNull();
  void SkipWhitespaces() {
    while (IsSpaceByte(text_.Peek(0))) text_.Advance();
  }
  void SetMarker(Marker m) {
    if (marker_ == Marker::kNone) marker_ = m;  // only the first word is ever looked at
  }

  WorkingText text_;
  Marker marker_ = Marker::kNone;
  std::vector<Frame> stack_;
};

std::optional<Value> Parser::ParseJSON() {
  enum class Mode { kCall, kReturn } mode = Mode::kCall;
  Value result;
  auto finish = [&] {
    result = std::move(stack_.back().value);
    stack_.pop_back();
    return Mode::kReturn;
  };
  for (;;) {
    if (mode == Mode::kCall) {
      if (!Dispatch(result)) {
        mode = Mode::kReturn;
        continue;
      }
      if (stack_.size() > static_cast<std::size_t>(kRepairMaxDepth)) return std::nullopt;
      mode = Enter(stack_.back()) ? Mode::kCall : finish();
      continue;
    }
    if (stack_.empty()) return result;
    mode = Resume(stack_.back(), std::move(result)) ? Mode::kCall : finish();
  }
}

// parseJSON up to its first decision: a leaf value (false) or a container frame pushed (true).
bool Parser::Dispatch(Value& leaf) {
  for (;;) {
    int c = text_.Peek(0);
    if (c == kNone) {
      leaf = "";
      return false;
    }
    if (c == '{' || c == '[') {
      text_.Advance();
      stack_.push_back(Frame{.object = c == '{', .value = c == '{' ? Value::object() : Value::array()});
      return true;
    }
    if (c == '}' && marker_ == Marker::kObjectValue) {
      leaf = "";
      return false;
    }
    if (c == '"' || c == '\'') {
      leaf = ParseString(static_cast<char>(c));
      return false;
    }
    if (IsNumberStartByte(c) || c == '-') {
      if (ParseNumber(leaf)) return false;
      continue;  // a lone minus sign: read on
    }
    if (c == 't' || c == 'T' || c == 'f' || c == 'F' || c == 'n' || c == 'N') {
      leaf = ParseBooleanOrNull();
      return false;
    }
    if (IsLetterByte(c)) {
      leaf = ParseString('"');
      return false;
    }
    text_.Advance();
  }
}

// A frame's start; true when it waits for a value, false when it is complete.
bool Parser::Enter(Frame& f) {
  f.c = text_.Peek(0);
  if (f.object) return ObjectLoop(f);
  if (f.c == kNone || f.c == ']') {
    CloseArray();
    return false;
  }
  return true;
}

bool Parser::Resume(Frame& f, Value v) {
  if (!f.object) {
    if (v.is_null() || IsEmptyText(v)) {
      CloseArray();
      return false;
    }
    f.value.push_back(std::move(v));
    for (int c = text_.Peek(0); c != kNone && (IsSpaceByte(c) || c == ','); c = text_.Peek(0)) text_.Advance();
    int c = text_.Peek(0);
    if ((marker_ == Marker::kObjectValue && c == '}') || c == kNone || c == ']') {
      CloseArray();
      return false;
    }
    return true;
  }
  if (f.wait == Frame::Wait::kKey) {
    if (!v.is_string()) {
      f.key.clear();
      return AfterKey(f);
    }
    f.key = std::move(v.get_ref<std::string&>());
    if (f.key.empty() && text_.Peek(0) == ':') {
      f.key = "empty_placeholder";
      return AfterKey(f);
    }
    // A read that gave nothing and moved nothing would repeat forever: take the key as empty.
    if (f.key.empty() && text_.Ahead() == f.ahead_before_key) return AfterKey(f);
    return KeyLoop(f);
  }
  marker_ = Marker::kNone;
  if (f.key.empty() && IsEmptyText(v)) return ObjectLoop(f);
  f.value[f.key] = std::move(v);
  f.c = text_.Peek(0);
  if (f.c == ',' || f.c == '\'' || f.c == '"') text_.Advance();
  SkipWhitespaces();
  return ObjectLoop(f);
}

// The object loop's test and the first steps of a pass, up to the key's read.
bool Parser::ObjectLoop(Frame& f) {
  if (f.c == kNone || f.c == '}') {
    CloseObject();
    return false;
  }
  SkipWhitespaces();
  if (text_.Peek(0) == ':') {  // a stray colon becomes a comma, and the byte after it is passed
    text_.RemoveCurrent();
    text_.Insert(',');
    text_.Advance();
  }
  SetMarker(Marker::kObjectKey);
  SkipWhitespaces();
  f.key.clear();
  return KeyLoop(f);
}

bool Parser::KeyLoop(Frame& f) {
  if (f.key.empty() && text_.Index() < text_.Size()) {
    f.ahead_before_key = text_.Ahead();
    f.wait = Frame::Wait::kKey;
    return true;
  }
  return AfterKey(f);
}

bool Parser::AfterKey(Frame& f) {
  int c = text_.Peek(0);
  if (c == '}') {  // the key of this pass is dropped
    f.c = c;
    return ObjectLoop(f);
  }
  if (c != kNone && c != ':') text_.Insert(':');
  text_.Advance();
  f.c = c;
  marker_ = Marker::kNone;
  SetMarker(Marker::kObjectValue);
  f.wait = Frame::Wait::kValue;
  return true;
}

void Parser::CloseObject() {
  int c = text_.Peek(0);
  if (c != kNone && c != '}') text_.Insert('}');
  text_.Advance();
}

void Parser::CloseArray() {
  int c = text_.Peek(0);
  if (c != kNone && c != ']') {
    if (c == ',') text_.RemoveCurrent();
    text_.Insert(']');
  } else {
    text_.Advance();
  }
}

Value Parser::ParseString(char quote) {
  const int q = static_cast<unsigned char>(quote);
  if (text_.Peek(1) == q) text_.Advance();
  bool unquoted = false;
  int first = text_.Peek(0);
  if (first != kNone && first != q) {
    text_.Insert(quote);
    unquoted = true;
  } else {
    text_.Advance();
  }
  const std::size_t start = text_.Index();
  int c = text_.Peek(0);
  while (c != kNone && c != q) {
    if (unquoted) {
      if (marker_ == Marker::kObjectKey && (c == ':' || IsSpaceByte(c))) break;
      if (marker_ == Marker::kObjectValue && (c == ',' || c == '}')) break;
    }
    text_.Advance();
    c = text_.Peek(0);
    if (text_.Peek(-1) == '\\') {
      if (c == q || c == 't' || c == 'n' || c == 'r' || c == 'b' || c == '\\') {
        text_.Advance();
        c = text_.Peek(0);
      } else {
        text_.RemovePrevious();  // c is now the byte that followed the backslash
      }
    }
    int next = text_.Peek(1);
    if (c == q && next != kNone && next != ',' && next != ':' && next != ']' && next != '}') {
      if (next == q) {
        text_.RemoveCurrent();  // two quotes in a row count as one
      } else if (text_.QuoteLater(quote)) {
        text_.Advance();  // the quote belongs to the text
        c = text_.Peek(0);
      }
    }
  }
  if (unquoted && c != kNone && marker_ == Marker::kObjectKey && IsSpaceByte(c)) {
    SkipWhitespaces();
    c = text_.Peek(0);
    if (c != ':' && c != ',') return Value("");
  }
  std::string s = text_.Slice(start);
  if (c != q) {
    text_.Insert(quote);
  } else {
    text_.Advance();
  }
  return Value(TrimRightSpace(std::move(s)));
}

// False for a lone minus sign, which the caller steps over.
bool Parser::ParseNumber(Value& out) {
  const std::size_t start = text_.Index();
  while (IsNumberByte(text_.Peek(0))) text_.Advance();
  std::string t = text_.Slice(start);
  if (t.empty()) {
    out = ParseString('"');
    return true;
  }
  if (t == "-") return false;
  if (t.find_first_of(".eE") != std::string::npos) {
    out = ParseSingle(t);
  } else {
    out = ParseInteger(t);
  }
  return true;
}

Value Parser::ParseBooleanOrNull() {
  auto starts = [&](std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (AsciiLower(text_.Peek(static_cast<long>(k))) != word[k]) return false;
    }
    return true;
  };
  auto skip = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) text_.Advance();
  };
  if (starts("true")) {
    skip(4);
    return Value(true);
  }
  if (starts("false")) {
    skip(5);
    return Value(false);
  }
  if (starts("null")) {
    skip(4);
    return Value(nullptr);
  }
  return ParseString('"');
}

std::string_view DropOpenFence(std::string_view s) {
  if (s.size() > 6 && s.starts_with(kOpenFence)) s.remove_prefix(kOpenFence.size());
  return s;
}

}  // namespace

std::string RepairJSON(std::string_view in) {
  std::string trimmed = TrimSpace(in);
  std::string_view s = DropOpenFence(trimmed);
  if (auto compact = CompactIfValid(s)) return std::move(*compact);
  Parser parser(s);
  std::optional<Value> v = parser.ParseJSON();
  if (!v) return "";
  return ToString(*v);
}

std::string ExtractJSONBlock(std::string_view s) {
  std::size_t start = s.find(kOpenFence);
  std::size_t end = s.rfind(kCloseFence);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return std::string(s);
  return std::string(s.substr(start, end + kCloseFence.size() - start));
}

std::string ParseToJson(std::string_view v) {
  std::string text = TrimSpace(v);
  std::erase(text, '\n');
  text = ExtractJSONBlock(text);
  std::string_view rest = DropOpenFence(text);
  if (rest.size() > 2 && rest.ends_with(kCloseFence)) rest.remove_suffix(kCloseFence.size());
  return std::string(rest);
}

}  // namespace tovra
