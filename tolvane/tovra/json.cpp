/*
 * Turns values into JSON text or a JSON tree, and reads JSON text back into a tree from which
 * range-checked numbers are taken. Writer and Builder share the base64 step and the refusal of NaN
 * and infinities; both keep the first error and a stack of open containers. Parser fills a tree in
 * one pass, holding a number as a 64-bit integer where it fits and as a double otherwise.
 * TextNumbers recovers the literal text of those doubles by parsing a second time, and only when a
 * decoder or an error message asks for it.
 */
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
  // The table covers ASCII only, so bytes from 0x80 on must be handled before it is indexed. 0x7F
  // counts as a byte to copy as it is.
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
    // Size 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text takes three
    // bytes, so it does not match and is copied as it stands.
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
    // When nothing was escaped `start` has not moved, so the character's bytes simply join the
    // pending run.
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Shortest round-trip text; exponent form only below 1e-6 and from 1e21 on, as "1e-7", "1e+21".
// Without an exponent the shortest digits are padded with zeros (123456789012345680000), not
// written out exactly.
void AppendFloat(std::string& out, double v, bool single) {
  char buf[64];
  const double a = std::abs(v);
  // Below 2^53 (float32: 2^24) every integer is exact, so the fixed form is already the shortest.
  if (single ? a < 16777216.0 && static_cast<float>(a) >= 1e-6f : a < 9007199254740992.0 && a >= 1e-6) {
    auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr - buf);
    return;
  }
  // For large values the fixed form would print all digits of the exact number, so the shortest
  // digits are taken from the scientific form and laid out by hand below. Zero also comes this
  // way, as 0e+00.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = res.ptr - buf;
  std::size_t e = std::string_view(buf, n).rfind('e');
  int exp = 0;
  // from_chars accepts no plus sign, so it is stepped over; a minus is left for it to read.
  std::from_chars(buf + e + (buf[e + 1] == '+' ? 2 : 1), buf + n, exp);
  // Zero is below 1e-6 yet must print as 0, hence the first test. A float32 is rounded before it
  // is compared with limits rounded the same way, so a value printed as 1e-06 in float32 does not
  // slip under the limit.
  bool scientific = a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                                      : (a < 1e-6 || a >= 1e21));
  if (scientific) {
    // to_chars writes at least two exponent digits. Only e-07 to e-09 can carry a leading zero
    // here, because positive exponents start at 21.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {  // e-07 -> e-7
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The digits without the point; the value is 0.<digits> times 10^(exp+1).
  char digits[24];
  std::size_t count = 0;
  for (const char* q = p; q < buf + e; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  // Number of digits that stand before the decimal point. 1.2345678901234568e+20 has 17 digits and
  // point 21, so four zeros are added and the text is 123456789012345680000.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(digits, count);
    out.append(point - count, '0');
  } else {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, count - point);
  }
}

std::string FloatError(double v) {
  return std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
}

// The demangled name is allocated with malloc and must be released with free, which also accepts
// the null of a failed call. In that case the raw name from type_info is returned.
std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

// Positions of the "::" separators outside template arguments.
std::vector<std::size_t> ScopeSeparators(std::string_view name) {
  // In a::b<c::d>::e the result is 1 and 10: the pair inside the angle brackets is passed over
  // because the depth is 1 there.
  std::vector<std::size_t> seps;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') ++depth;
    if (name[i] == '>' || name[i] == ')') --depth;
    // The extra step of `i` skips the second colon, so a pair is not examined again from its
    // middle.
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') seps.push_back(i++);
  }
  return seps;
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------------------

void Writer::Prefix() {
  // Every key and value calls this first. The key has already written the comma and line break for
  // its member, so the value that follows only clears the flag and goes straight after the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container is the whole document and needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_) {
    out_ += '\n';
    // The container being filled is already on the stack, so members of the outermost one are
    // indented by two blanks.
    out_.append(2 * has_items_.size(), ' ');
  }
}

void Writer::Fail(std::string text) {
  // Only the first failure is kept. The other methods do not look at `failed_` and go on
  // appending, so the text in `out_` means nothing once it is set.
  if (failed_) return;
  failed_ = true;
  error_ = Error(std::move(text));
}

void Writer::Int(long long v) {
  Prefix();
  // The longest result, -9223372036854775808, has 20 characters. to_chars adds no terminating
  // zero, so the length comes from the returned pointer.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(unsigned long long v) {
  Prefix();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Float(double v, bool single) {
  // JSON has no spelling for these values. The check comes before Prefix so that neither a comma
  // nor a digit is written.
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
  // One flag for each open container, false until its first item; Prefix reads it to decide on the
  // comma.
  has_items_.push_back(false);
}

// The key is an item of its object as far as Prefix is concerned; `after_key_` then stops the
// value from being counted as another. In {"a":1} Key writes "a": and Int adds just 1.
void Writer::Key(std::string_view key) {
  Prefix();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  // The flag is read before the pop and the depth after it, so the brace lines up with the
  // parent's items. An object without members stays {} even with indentation. The call needs an
  // open object, since back() on an empty vector is undefined.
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
  // Same order as in EndObject: remember whether there were items, leave the level, then indent
  // for the parent. An empty array stays [].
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
  // With nothing open the value becomes the whole result and replaces an earlier root. Inside an
  // object it goes under `key_`, which must be set beforehand; a key used twice keeps the later
  // value.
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
    // This points into the Builder itself, so the object must stay where it is while containers
    // are open.
    stack_.push_back(&root_);
  } else if (stack_.back()->is_object()) {
    Value& slot = (*stack_.back())[key_];
    slot = std::move(container);
    stack_.push_back(&slot);
  } else {
    stack_.back()->push_back(std::move(container));
    // A pointer into the parent's vector holds only until that vector grows. It lasts long enough
    // because new values go to the innermost container, so the parent gains nothing while this one
    // is open.
    stack_.push_back(&stack_.back()->back());
  }
}

void Builder::Float(double v, bool single) {
  if (!std::isfinite(v)) {
    // As in the Writer, a later failure does not replace the first. No value is put into the tree.
    if (!failed_) error_ = Error(FloatError(v));
    failed_ = true;
    return;
  }
  if (single) {
    // The value as its shortest float32 text reads back.
    char buf[32];
    // Widening alone would show the rounding of float32: 0.1f is 0.10000000149011612 as a double.
    // Its shortest text is 0.1, and reading that back stores the double 0.1.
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
  // tovra::detail::Parser becomes detail.Parser: the separators are at 5 and 13, so the scope is
  // the six characters from 7 on. A name with a single separator uses everything before it, and
  // one with none, such as int, is returned as it is.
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
  // The first mismatch wins, so decoding may go on after an error without losing the message.
  if (error_) return;
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (path.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    // With record Config and path a, b the text reads "into field Config.a.b"; `path` runs from
    // the outermost key to the innermost.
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
  // The unsigned test must come first: is_number_integer is true for unsigned values as well, and
  // reading one above 2^63-1 as int64 would turn it negative.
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

std::unordered_map<const Value*, std::string_view> NumberLiterals::Index() const {
  // An array element is recorded as array and index, not by address, because the vector moves its
  // elements as it grows. Addresses are therefore worked out here, after parsing has finished.
  // Root entries are left out while `root_` is null, so SetRoot has to come first.
  std::unordered_map<const Value*, std::string_view> index;
  for (const Entry& e : entries_) {
    const Value* at = e.member != nullptr ? e.member : e.array != nullptr ? &(*e.array)[e.index] : root_;
    if (at != nullptr) index[at] = e.text;
  }
  return index;
}

std::optional<std::string_view> TextNumbers::Find(const Value& v) const {
  // Built on the first call, so text that decodes without questions is parsed just once. The
  // method is const but writes `index_` here.
  if (!index_) {
    index_.emplace();
    // The same text parses into a tree of the same shape: walk both side by side.
    NumberLiterals literals;
    auto again = Parse(text_, nullptr, &literals);
    // `index_` is already set but empty at this point, so a failed parse is not tried again by
    // later calls.
    if (!again) return std::nullopt;
    // The parser's own root was a local that has been moved into the result, so the root's address
    // is known only now.
    literals.SetRoot(&*again);
    const auto texts = literals.Index();
    std::vector<std::pair<const Value*, const Value*>> todo{{root_, &*again}};
    while (!todo.empty()) {
      // The result is keyed by nodes of the caller's tree and holds views of the text, so it does
      // not depend on the second tree, which is dropped at the end of this block.
      auto [mine, theirs] = todo.back();
      todo.pop_back();
      if (auto it = texts.find(theirs); it != texts.end()) {
        (*index_)[mine] = it->second;
      } else if (mine->is_object() && theirs->is_object()) {
        auto m = mine->get_ref<const Value::object_t&>().begin();
        // Both objects hold the same keys in the same order, so one iterator can step along with
        // the other without lookups.
        for (const auto& item : theirs->get_ref<const Value::object_t&>()) todo.emplace_back(&(m++)->second, &item.second);
      } else if (mine->is_array() && theirs->is_array()) {
        const auto& m = mine->get_ref<const Value::array_t&>();
        const auto& t = theirs->get_ref<const Value::array_t&>();
        for (std::size_t i = 0; i < t.size(); ++i) todo.emplace_back(&m[i], &t[i]);
      }
    }
  }
  auto it = index_->find(&v);
  // Integers that fitted into 64 bits have no entry; callers then format or convert the value in
  // the tree.
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

std::string DecodeContext::NumberText(const Value& v) const {
  // The literal is preferred so that a message quotes what the input said: 1.50 is shown as 1.50,
  // not as 1.5, and 1e400 not as +Inf.
  if (numbers != nullptr) {
    if (auto text = numbers->Find(v)) return "number " + std::string(*text);
  }
  // The qualifier is needed because the member of the same name hides the free function.
  return detail::NumberText(v);
}

namespace {

// Both limits are powers of two and thus exact as doubles. The largest int64 and uint64 values are
// not, and would round up to them, which is why the range checks use a strict less-than.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
// Numbers from here on round to infinity as float32.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

bool ToSigned(const Value& v, long long lo, long long hi, long long& out) {
  long long n = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared before the cast, so a value above 2^63-1 is refused and does not wrap to a negative
    // one.
    if (u > static_cast<unsigned long long>(hi)) return false;
    n = static_cast<long long>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The range is checked first because casting a double outside it is undefined; the negated
    // form also refuses NaN. A float with no fraction is accepted, so 1e3 gives 1000 while 1.5
    // fails.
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
  // Tested before is_number_integer, which is also true for unsigned values.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return false;
    n = static_cast<unsigned long long>(i);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // -0.0 compares equal to 0 and would pass the range test, so its sign bit is checked
    // separately.
    if (!(d >= 0 && d < kTwo64) || std::signbit(d) || std::trunc(d) != d) return false;
    n = static_cast<unsigned long long>(d);
  } else {
    return false;
  }
  if (n > hi) return false;
  out = n;
  return true;
}

// An integer literal of the text that the tree could not hold exactly (beyond 64 bits, or -0).
std::optional<std::string_view> IntegerLiteral(const Value& v, const DecodeContext& ctx) {
  // Text with a point or an exponent is left to the double, so 1e3 still decodes as 1000.
  if (!v.is_number_float() || ctx.numbers == nullptr) return std::nullopt;
  auto text = ctx.numbers->Find(v);
  if (!text || text->find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return text;
}

}  // namespace

bool DecodeSigned(const Value& v, const DecodeContext& ctx, long long lo, long long hi, long long& out) {
  // The double may have been rounded into range: -9223372036854775809 is held as -2^63, which
  // ToSigned would accept for a full int64. Reading the literal overflows and refuses it. -0 reads
  // as 0 here. On failure `out` is left alone.
  if (auto text = IntegerLiteral(v, ctx)) {
    long long n = 0;
    auto r = std::from_chars(text->data(), text->data() + text->size(), n);
    if (r.ec != std::errc() || n < lo || n > hi) return false;
    out = n;
    return true;
  }
  return ToSigned(v, lo, hi, out);
}

bool DecodeUnsigned(const Value& v, const DecodeContext& ctx, unsigned long long hi, unsigned long long& out) {
  if (auto text = IntegerLiteral(v, ctx)) {
    unsigned long long n = 0;  // a minus sign, even of -0, does not fit
    auto r = std::from_chars(text->data(), text->data() + text->size(), n);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size() || n > hi) return false;
    out = n;
    return true;
  }
  return ToUnsigned(v, hi, out);
}

bool DecodeFloat(const Value& v, bool single, double& out) {
  // `v` must hold a number, as get throws for other types. Integers are accepted and may lose low
  // digits beyond 2^53.
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  if (single) {
    // 3.5e38 is finite as a double but refused for float32. A smaller value is rounded to float,
    // so 0.1 comes back as 0.10000000149011612.
    if (std::abs(d) >= kFloat32Overflow) return false;
    d = static_cast<float>(d);
  }
  out = d;
  return true;
}

void MakeUntyped(Value& v, const Value** non_finite) {
  // A list of pending nodes replaces recursion, so the nesting depth costs heap and not thread
  // stack. Values are changed in place, which keeps the address of each node valid for a
  // TextNumbers on the same tree.
  std::vector<Value*> todo{&v};
  while (!todo.empty()) {
    Value* at = todo.back();
    todo.pop_back();
    switch (at->type()) {
      case Value::value_t::object:
        // Pushed back to front, so the first number is looked at first.
        for (auto it = at->get_ref<Value::object_t&>().rbegin(); it != at->get_ref<Value::object_t&>().rend(); ++it) {
          todo.push_back(&it->second);
        }
        break;
      case Value::value_t::array:
        for (auto it = at->get_ref<Value::array_t&>().rbegin(); it != at->get_ref<Value::array_t&>().rend(); ++it) {
          todo.push_back(&*it);
        }
        break;
      case Value::value_t::number_integer:
      // The untyped form knows only doubles, so 9007199254740993 becomes 9007199254740992.
      case Value::value_t::number_unsigned: *at = at->get<double>(); break;
      case Value::value_t::number_float:
        // Only the first one found is reported, so the caller must pass a pointer that starts as
        // null. The value itself stays infinite in the tree.
        if (non_finite != nullptr && *non_finite == nullptr && !std::isfinite(at->get<double>())) *non_finite = at;
        break;
      default: break;
    }
  }
}

Value Untyped(const Value& v, const Value** non_finite) {
  Value root;
  // Pairs of source node and the slot that receives its copy. As in MakeUntyped the list stands in
  // for recursion, but the source is left unchanged.
  std::vector<std::pair<const Value*, Value*>> todo{{&v, &root}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    switch (from->type()) {
      case Value::value_t::object: {
        *to = Value::object();
        auto& members = to->get_ref<Value::object_t&>();
        for (const auto& [key, item] : from->get_ref<const Value::object_t&>()) {
          // Source keys arrive in sorted order, so the end is the right hint and spares a search.
          // The new member holds null until its pair is taken from the list.
          todo.emplace_back(&item, &members.emplace_hint(members.end(), key, nullptr)->second);
        }
        break;
      }
      case Value::value_t::array: {
        *to = Value::array();
        auto& items = to->get_ref<Value::array_t&>();
        const auto& source = from->get_ref<const Value::array_t&>();
        // Sized in full before any slot address is taken, since later growth would move the
        // elements.
        items.resize(source.size());
        for (std::size_t i = source.size(); i-- > 0;) todo.emplace_back(&source[i], &items[i]);
        break;
      }
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned: *to = from->get<double>(); break;
      case Value::value_t::number_float:
        // Points into the source and not into the copy, so the caller can look up its literal with
        // a TextNumbers made for the source tree.
        if (non_finite != nullptr && *non_finite == nullptr && !std::isfinite(from->get<double>())) *non_finite = from;
        *to = *from;
        break;
      default: *to = *from; break;
    }
  }
  return root;
}

namespace {

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr std::size_t kMaxDepth = 10000;

// JSON allows just these four as blanks; isspace would also let vertical tab and form feed
// through.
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
// converts them later. Containers are tracked on a stack of our own, not by recursion, so deep
// input needs no more than a small thread stack.
class Parser {
 public:
  // `order` and `numbers` may be null, and then nothing is recorded. One parser serves one Run,
  // because the position is not reset.
  Parser(std::string_view text, KeyOrder* order, NumberLiterals* numbers)
      : s_(text), order_(order), numbers_(numbers) {}

  Result<Value> Run() {
    Value root;
    SkipBlanks();
    if (!ParseRoot(root)) return std::unexpected(std::move(error_));
    SkipBlanks();
    // Anything but blanks after the value is an error: "1 2" fails with invalid character '2'
    // after top-level value.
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
    // Always returns false, so a caller can report and leave in one statement.
    if (i_ >= s_.size()) {
      error_ = Error("unexpected end of JSON input");
    } else {
      error_ = Error("invalid character " + QuoteByte(static_cast<unsigned char>(s_[i_])) + " " +
                     std::string(context));
    }
    return false;
  }

  // Inside a token the end of the input reads as a blank that does not fit.
  bool InvalidInToken(std::string_view context) {
    // For the text tru the message is: invalid character ' ' in literal true (expecting 'e').
    if (i_ < s_.size()) return Invalid(context);
    error_ = Error("invalid character ' ' " + std::string(context));
    return false;
  }

  // Fills `root`; `open` holds the containers not yet closed, innermost last.
  bool ParseRoot(Value& root) {
    // For [1,{}] the array is opened and slot 0 receives 1; the comma supplies slot 1; {} is
    // opened and closed at once; then ] empties `open` and the loop ends. The pointers hold
    // because only the innermost container grows.
    std::vector<Value*> open;
    Value* slot = &root;  // where the next value goes
    while (true) {
      if (i_ >= s_.size()) return Invalid("looking for beginning of value");
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Checked before the bracket is consumed, so the message names the bracket that went one
        // level too deep.
        if (open.size() >= kMaxDepth) return Invalid("exceeded max depth");
        ++i_;
        *slot = c == '{' ? Value::object() : Value::array();
        open.push_back(slot);
        SkipBlanks();
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else {
          slot = c == '{' ? NextMember(*open.back()) : NextElement(*open.back());
          if (slot == nullptr) return false;
          // The first slot is ready, so the outer loop reads the value that belongs in it.
          continue;
        }
      } else if (!ParseScalar(*slot, open.empty() ? nullptr : open.back())) {
        return false;
      }
      // After a value: close what ends here, then find the next slot.
      while (true) {
        if (open.empty()) return true;
        SkipBlanks();
        Value& top = *open.back();
        const bool object = top.is_object();
        if (i_ < s_.size() && s_[i_] == ',') {
          // A comma promises another item. In [1,] the next round finds ] where a value should
          // begin, and in {"a":1,} NextMember finds } where a key should begin, so both are
          // refused.
          ++i_;
          SkipBlanks();
          slot = object ? NextMember(top) : NextElement(top);
          if (slot == nullptr) return false;
          break;
        }
        if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          open.pop_back();
          // One value can end several containers, as in [[1]], so the closing check is repeated
          // for the parent.
          continue;
        }
        return Invalid(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Reads `"key":` and gives the member's slot; a repeated key reuses it, so the later value wins.
  Value* NextMember(Value& object_value) {
    if (i_ >= s_.size() || s_[i_] != '"') {
      Invalid("looking for beginning of object key string");
      return nullptr;
    }
    std::string key;
    if (!ParseString(key)) return nullptr;
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != ':') {
      Invalid("after object key");
      return nullptr;
    }
    ++i_;
    SkipBlanks();
    auto& object = object_value.get_ref<Value::object_t&>();
    auto slot = object.try_emplace(std::move(key)).first;
    // Records keys in the order of the text, which the object itself does not keep. A repeated key
    // is listed again each time it occurs.
    if (order_ != nullptr) (*order_)[&object].push_back(&*slot);
    return &slot->second;
  }

  Value* NextElement(Value& array_value) {
    auto& items = array_value.get_ref<Value::array_t&>();
    // This may move earlier elements, but by now they are complete and no container inside them is
    // open.
    items.emplace_back();
    return &items.back();
  }

  // A string, literal or number into `out`, the newest slot of `parent` (null: the root).
  bool ParseScalar(Value& out, const Value* parent) {
    switch (s_[i_]) {
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return ParseLiteral("true", Value(true), out);
      case 'f': return ParseLiteral("false", Value(false), out);
      case 'n': return ParseLiteral("null", Value(nullptr), out);
      default: break;
    }
    if (s_[i_] != '-' && !IsDigit(s_[i_])) return Invalid("looking for beginning of value");
    const std::size_t start = i_;
    bool exact = false;
    if (!ParseNumber(out, exact)) return false;
    // An integer held exactly can be printed again from the tree, so only the others are noted:
    // 1.50, 1e3, -0 or an integer beyond 64 bits.
    if (!exact && numbers_ != nullptr) {
      std::string_view text = s_.substr(start, i_ - start);
      if (parent == nullptr) {
        numbers_->AddRoot(text);
      } else if (parent->is_array()) {
        const auto& items = parent->get_ref<const Value::array_t&>();
        // The element's address would go stale when the array grows, so its position is kept.
        // Object members do not move on insertion, and their address is used directly.
        numbers_->AddElement(&items, items.size() - 1, text);
      } else {
        numbers_->AddMember(&out, text);
      }
    }
    return true;
  }

  bool ParseLiteral(std::string_view word, Value v, Value& out) {
    // The caller chose the word by its first letter, so matching starts at the second.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] != word[k]) {
        return InvalidInToken("in literal " + std::string(word) + " (expecting " +
                              QuoteByte(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  bool ReadHex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      // Past the end counts as a digit that does not fit. On success the position is just after
      // the fourth digit.
      int h = i_ < s_.size() ? HexValue(s_[i_]) : -1;
      if (h < 0) return InvalidInToken("in \\u hexadecimal character escape");
      out = (out << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // A quoted string; invalid UTF-8 and lone surrogates become U+FFFD.
  bool ParseString(std::string& out) {
    // The caller has seen the opening quote. Plain ASCII is then copied in runs, and the loop
    // stops only at a quote, a backslash, a control byte or a byte from 0x80 on.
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
      // JSON wants control characters escaped, so a raw line break or tab inside a string is
      // refused.
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        std::size_t size = 0;
        char32_t r = DecodeRune(s_.substr(i_), size);
        AppendRune(out, r);
        i_ += size;
        continue;
      }
      ++i_;  // backslash
      if (i_ >= s_.size()) return InvalidInToken("in string escape code");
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
          // ReadHex4 has already moved past the digits; the step at the end of the loop would
          // swallow the next character.
          continue;
        }
        default: return Invalid("in string escape code");
      }
      ++i_;
    }
  }

  // `exact`: the tree holds the number as the text wrote it (an integer of 64 bits).
  bool ParseNumber(Value& out, bool& exact) {
    std::size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return InvalidInToken("in numeric literal");
    if (s_[i_] == '0') {
      // A leading zero stands alone. In 01 the number ends here and the 1 is reported by the
      // caller as a character that does not fit.
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return Invalid("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return InvalidInToken("after decimal point in numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return InvalidInToken("in exponent of numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // -0 is kept as a float so that its sign survives.
    if (integral && !(last - first == 2 && first[0] == '-' && first[1] == '0')) {
      // Signed is tried first, so the unsigned form holds just the values from 2^63 to 2^64-1. A
      // negative number too low for int64 fails there as well, on its minus sign, and falls
      // through to the double.
      std::int64_t n = 0;
      if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
        out = n;
        exact = true;
        return true;
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        exact = true;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars leaves `d` untouched in this case and does not tell which way the range was left.
    // strtod does: 1e400 gives infinity and 1e-400 gives zero. It needs a terminated string, hence
    // the copy.
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: infinity or zero, as strtod gives; decoding refuses
      // the infinities.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    out = d;
    return true;
  }

  // A view: the text must outlive the parser, and also the recorded literals, which are slices of
  // it.
  std::string_view s_;
  KeyOrder* order_;
  NumberLiterals* numbers_;
  // Next byte to read; after a failure, the byte that did not fit or the end of the text.
  std::size_t i_ = 0;
  Error error_;
};

}  // namespace

// A caller that passes `numbers` still has to call SetRoot with the final place of the returned
// tree before it uses Index.
Result<Value> Parse(std::string_view text, KeyOrder* order, NumberLiterals* numbers) {
  return Parser(text, order, numbers).Run();
}

bool MatchesKey(std::string_view name, std::string_view key) { return EqualFold(name, key); }

}  // namespace tovra::detail

namespace tovra {

Result<Value> ToInterface(std::string_view text) {
  auto parsed = detail::Parse(text);
  if (!parsed) return parsed;
  // Created before the conversion but idle until asked. It refers to `*parsed`, which therefore
  // must not be moved or reshaped while it is in use; MakeUntyped only replaces numbers where they
  // stand.
  const detail::TextNumbers numbers(text, *parsed);
  const Value* non_finite = nullptr;
  detail::MakeUntyped(*parsed, &non_finite);
  // An infinity means the literal was too large for a double. For the text 1e400 the error is:
  // json: cannot unmarshal number 1e400 into value of type float64.
  if (non_finite != nullptr) {
    detail::DecodeContext ctx;
    ctx.numbers = &numbers;
    ctx.TypeError(ctx.NumberText(*non_finite), "float64");
    return std::unexpected(ctx.TakeError());
  }
  return parsed;
}

}  // namespace tovra
