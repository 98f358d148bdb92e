#include "tovra/json.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "tovra/base64.hpp"
#include "tovra/format.hpp"

namespace tovra::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go into a JSON string as they are (HTML-sensitive ones excluded).
constexpr std::array<bool, 128> SafeBytes() {
  std::array<bool, 128> safe{};
  for (int b = 0x20; b < 128; ++b) safe[b] = true;
  for (char b : {'"', '\\', '<', '>', '&'}) safe[static_cast<unsigned char>(b)] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafe = SafeBytes();

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), size);
    if (r == kRuneError && size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      start = i + size;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Shortest round-trip text; exponent form only below 1e-6 and from 1e21 on, as "1e-7", "1e+21".
void AppendFloat(std::string& out, double v, bool single) {
  double a = std::abs(v);
  bool exp = false;
  if (a != 0) {
    if (single) {
      auto f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  auto form = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), form)
                    : std::to_chars(buf, buf + sizeof buf, v, form);
  std::size_t n = res.ptr - buf;
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string FloatError(double v) {
  return std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
}

std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

// Positions of the "::" separators outside template arguments.
std::vector<std::size_t> ScopeSeparators(std::string_view name) {
  std::vector<std::size_t> seps;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') ++depth;
    if (name[i] == '>' || name[i] == ')') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') seps.push_back(i++);
  }
  return seps;
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------------------

void Writer::Prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
}

void Writer::Fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = Error(std::move(text));
}

void Writer::Int(long long v) {
  Prefix();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(unsigned long long v) {
  Prefix();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Float(double v, bool single) {
  if (!std::isfinite(v)) {
    Fail(FloatError(v));
    return;
  }
  Prefix();
  AppendFloat(out_, v, single);
}

void Writer::String(std::string_view s) {
  Prefix();
  AppendQuoted(out_, s);
}

void Writer::Bytes(const std::uint8_t* data, std::size_t size) {
  Prefix();
  out_ += '"';
  AppendBase64(out_, std::span<const std::uint8_t>(data, size));
  out_ += '"';
}

void Writer::BeginObject() {
  Prefix();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::Key(std::string_view key) {
  Prefix();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += '}';
}

void Writer::BeginArray() {
  Prefix();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += ']';
}

// ---- Builder -----------------------------------------------------------------------------------

void Builder::Put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
  } else if (stack_.back()->is_object()) {
    (*stack_.back())[key_] = std::move(v);
  } else {
    stack_.back()->push_back(std::move(v));
  }
}

void Builder::Open(Value container) {
  if (stack_.empty()) {
    root_ = std::move(container);
    stack_.push_back(&root_);
  } else if (stack_.back()->is_object()) {
    Value& slot = (*stack_.back())[key_];
    slot = std::move(container);
    stack_.push_back(&slot);
  } else {
    stack_.back()->push_back(std::move(container));
    stack_.push_back(&stack_.back()->back());
  }
}

void Builder::Float(double v, bool single) {
  if (!std::isfinite(v)) {
    if (!failed_) error_ = Error(FloatError(v));
    failed_ = true;
    return;
  }
  if (single) {
    // The value as its shortest float32 text reads back.
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)).ptr;
    std::from_chars(buf, end, v);
  }
  Put(Value(v));
}

void Builder::Bytes(const std::uint8_t* data, std::size_t size) {
  std::string text;
  AppendBase64(text, std::span<const std::uint8_t>(data, size));
  Put(Value(std::move(text)));
}

// ---- names -------------------------------------------------------------------------------------

std::string QualifiedTypeName(const std::type_info& type) {
  std::string name = Demangle(type);
  auto seps = ScopeSeparators(name);
  if (seps.empty()) return name;
  std::size_t last = seps.back();
  std::size_t begin = seps.size() >= 2 ? seps[seps.size() - 2] + 2 : 0;
  std::string scope = name.substr(begin, last - begin);
  std::string bare = name.substr(last + 2);
  if (scope.starts_with("(")) return bare;  // anonymous namespace
  return scope + "." + bare;
}

std::string BareTypeName(const std::type_info& type) {
  std::string name = Demangle(type);
  auto seps = ScopeSeparators(name);
  return seps.empty() ? name : name.substr(seps.back() + 2);
}

// ---- decoding ----------------------------------------------------------------------------------

void DecodeContext::TypeError(std::string_view what, const std::string& type) {
  if (error_) return;
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (path.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    if (record != nullptr) text += *record;
    for (auto key : path) {
      text += '.';
      text += key;
    }
  }
  text += " of type ";
  text += type;
  error_ = Error(std::move(text));
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "null";
  }
}

std::string NumberText(const Value& v) {
  std::string text = "number ";
  if (v.is_number_unsigned()) {
    text += std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    text += std::to_string(v.get<std::int64_t>());
  } else {
    double d = v.get<double>();
    if (std::isfinite(d)) {
      AppendFloat(text, d, false);
    } else {
      text += d > 0 ? "+Inf" : "-Inf";
    }
  }
  return text;
}

namespace {
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
}  // namespace

bool ToSigned(const Value& v, long long lo, long long hi, long long& out) {
  long long n = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<unsigned long long>(hi)) return false;
    n = static_cast<long long>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return false;
    n = static_cast<long long>(d);
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

bool ToUnsigned(const Value& v, unsigned long long hi, unsigned long long& out) {
  unsigned long long n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return false;
    n = static_cast<unsigned long long>(i);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= 0 && d < kTwo64) || std::trunc(d) != d) return false;
    n = static_cast<unsigned long long>(d);
  } else {
    return false;
  }
  if (n > hi) return false;
  out = n;
  return true;
}

void MakeUntyped(Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array:
      for (auto& item : v) MakeUntyped(item);
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: v = v.get<double>(); break;
    default: break;
  }
}

Value Untyped(const Value& v) {
  Value copy = v;
  MakeUntyped(copy);
  return copy;
}

namespace {

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 10000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the syntax errors show it: 'x', '\n', '"', '\''.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        AppendRune(out, c);  // the byte read as a Latin-1 character
      }
  }
  out += '\'';
  return out;
}

// Strict JSON into an untyped tree. Integers are kept as integers here; the untyped form
// converts them later.
class Parser {
 public:
  Parser(std::string_view text, KeyOrder* order) : s_(text), order_(order) {}

  Result<Value> Run() {
    Value root;
    SkipBlanks();
    if (!ParseValue(root, 0)) return std::unexpected(std::move(error_));
    SkipBlanks();
    if (i_ < s_.size()) {
      Invalid("after top-level value");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }

  // The byte at the current position does not fit; past the end the input was cut short.
  bool Invalid(std::string_view context) {
    if (i_ >= s_.size()) {
      error_ = Error("unexpected end of JSON input");
    } else {
      error_ = Error("invalid character " + QuoteByte(static_cast<unsigned char>(s_[i_])) + " " +
                     std::string(context));
    }
    return false;
  }

  bool ParseValue(Value& out, int depth) {
    if (i_ >= s_.size()) return Invalid("looking for beginning of value");
    switch (s_[i_]) {
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return ParseLiteral("true", Value(true), out);
      case 'f': return ParseLiteral("false", Value(false), out);
      case 'n': return ParseLiteral("null", Value(nullptr), out);
      default:
        if (s_[i_] == '-' || IsDigit(s_[i_])) return ParseNumber(out);
        return Invalid("looking for beginning of value");
    }
  }

  bool ParseLiteral(std::string_view word, Value v, Value& out) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] != word[k]) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteByte(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > kMaxDepth) {
      error_ = Error("exceeded max depth");
      return false;
    }
    ++i_;
    out = Value::object();
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return Invalid("after object key");
      ++i_;
      SkipBlanks();
      // A repeated key: the later value wins.
      auto& object = out.get_ref<Value::object_t&>();
      auto slot = object.try_emplace(std::move(key)).first;
      if (order_ != nullptr) (*order_)[&object].push_back(&*slot);
      if (!ParseValue(slot->second, depth)) return false;
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        SkipBlanks();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Invalid("after object key:value pair");
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) {
      error_ = Error("exceeded max depth");
      return false;
    }
    ++i_;
    out = Value::array();
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      Value item;
      if (!ParseValue(item, depth)) return false;
      out.push_back(std::move(item));
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        SkipBlanks();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Invalid("after array element");
    }
  }

  bool ReadHex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      int h = i_ < s_.size() ? HexValue(s_[i_]) : -1;
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      out = (out << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // A quoted string; invalid UTF-8 and lone surrogates become U+FFFD.
  bool ParseString(std::string& out) {
    ++i_;
    while (true) {
      std::size_t start = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_, start, i_ - start);
      if (i_ >= s_.size()) return Invalid("in string literal");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        std::size_t size = 0;
        char32_t r = DecodeRune(s_.substr(i_), size);
        AppendRune(out, r);
        i_ += size;
        continue;
      }
      ++i_;  // backslash
      if (i_ >= s_.size()) return Invalid("in string escape code");
      switch (s_[i_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++i_;
          char32_t r = 0;
          if (!ReadHex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs only with an escaped low one that follows at once.
            char32_t low = 0;
            std::size_t back = i_;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (!ReadHex4(low)) return false;
            }
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              r = kRuneError;
              i_ = back;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kRuneError;
          }
          AppendRune(out, r);
          continue;
        }
        default: return Invalid("in string escape code");
      }
      ++i_;
    }
  }

  bool ParseNumber(Value& out) {
    std::size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return Invalid("in numeric literal");
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return Invalid("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return Invalid("after decimal point in numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return Invalid("in exponent of numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      std::int64_t n = 0;
      if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
        out = n;
        return true;
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: infinity or zero, as strtod gives.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    out = d;
    return true;
  }

  std::string_view s_;
  KeyOrder* order_;
  std::size_t i_ = 0;
  Error error_;
};

}  // namespace

Result<Value> Parse(std::string_view text, KeyOrder* order) { return Parser(text, order).Run(); }

bool MatchesKey(std::string_view name, std::string_view key) { return EqualFold(name, key); }

}  // namespace tovra::detail

namespace tovra {

Result<Value> ToInterface(std::string_view text) {
  auto parsed = detail::Parse(text);
  if (parsed) detail::MakeUntyped(*parsed);
  return parsed;
}

}  // namespace tovra
