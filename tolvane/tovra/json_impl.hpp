// Template definitions of json.hpp.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovra::detail {

// ---- type traits -------------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Records may name themselves for messages with `static constexpr std::string_view JsonName()`.
template <class T>
concept NamedRecord = requires {
  { T::JsonName() } -> std::convertible_to<std::string_view>;
};

// "ns::Type" of a type, demangled, with only its innermost namespace kept ("app.DDSWSRequestData").
std::string QualifiedTypeName(const std::type_info& type);
// The same without any namespace ("DDSWSRequestData").
std::string BareTypeName(const std::type_info& type);

// The type's name as the agent's messages show it: int (plain int), int64, uint32, float64, string,
// []T, map[string]T, ns.Record.
template <class T>
std::string TypeName();

// Worked out once per type: decoding names the innermost record for its messages.
template <class T>
const std::string& RecordName(bool qualified) {
  if constexpr (NamedRecord<T>) {
    static const std::string name(T::JsonName());
    return name;
  } else {
    static const std::string bare = BareTypeName(typeid(T));
    static const std::string full = QualifiedTypeName(typeid(T));
    return qualified ? full : bare;
  }
}

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "char";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (Integer<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_enum_v<U>) {
    return QualifiedTypeName(typeid(U));
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (StringLike<U> || (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>)) {
    return "string";
  } else if constexpr (std::is_same_v<U, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (IsStdArray<U>::value) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" + TypeName<typename U::value_type>();
  } else if constexpr (IsStringMap<U>::value) {
    return "map[string]" + TypeName<typename U::mapped_type>();
  } else if constexpr (JsonRecord<U>) {
    return RecordName<U>(true);
  } else {
    return QualifiedTypeName(typeid(U));
  }
}

// ---- encoding ----------------------------------------------------------------------------------

// Appends JSON text: compact, or indented by two blanks per level.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) { out_.reserve(256); }

  void Null() { Prefix(); out_ += "null"; }
  void Bool(bool v) { Prefix(); out_ += v ? "true" : "false"; }
  void Int(long long v);
  void Uint(unsigned long long v);
  // A float32 value when `single`; NaN and infinities fail the writing.
  void Float(double v, bool single);
  void String(std::string_view s);
  void Bytes(const std::uint8_t* data, std::size_t size);  // base64 text
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  bool Failed() const { return failed_; }
  Error TakeError() { return std::move(error_); }
  std::string Take() { return std::move(out_); }

 private:
  // Separator and indentation before a value or key.
  void Prefix();
  void Fail(std::string text);

  std::string out_;
  bool indent_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one per open container
  bool failed_ = false;
  Error error_;
};

// Builds an untyped tree with the same interface as Writer (for ToValue).
class Builder {
 public:
  void Null() { Put(Value(nullptr)); }
  void Bool(bool v) { Put(Value(v)); }
  void Int(long long v) { Put(Value(static_cast<std::int64_t>(v))); }
  void Uint(unsigned long long v) { Put(Value(static_cast<std::uint64_t>(v))); }
  void Float(double v, bool single);
  void String(std::string_view s) { Put(Value(std::string(s))); }
  void Bytes(const std::uint8_t* data, std::size_t size);
  void BeginObject() { Open(Value::object()); }
  void Key(std::string_view key) { key_.assign(key); }
  void EndObject() { Close(); }
  void BeginArray() { Open(Value::array()); }
  void EndArray() { Close(); }

  bool Failed() const { return failed_; }
  Error TakeError() { return std::move(error_); }
  Value Take() { return std::move(root_); }

 private:
  void Put(Value v);
  void Open(Value container);
  void Close() { stack_.pop_back(); }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool failed_ = false;
  Error error_;
};

template <class W>
void EncodeValue(W& w, const Value& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class W, class T>
void Encode(W& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        w.Null();
        return;
      }
    }
    w.String(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    EncodeValue(w, v);  // its floats are checked like the rest
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.Bytes(v.data(), v.size());
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      if (w.Failed()) break;
      Encode(w, item);
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      if (w.Failed()) break;
      w.Key(key);
      Encode(w, item);
    }
    w.EndObject();
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    ForEachField<T>([&](const auto& field) {
      const auto& member = v.*(field.ptr);
      if (field.omit_empty && IsEmpty(member)) return;
      w.Key(field.name);
      Encode(w, member);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON layer");
  }
}

template <class W>
void EncodeScalar(W& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Value::value_t::number_integer: w.Int(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: w.Uint(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: w.Float(v.get<double>(), false); break;
    case Value::value_t::binary: {
      const auto& bin = v.get_binary();
      w.Bytes(bin.data(), bin.size());
      break;
    }
    default: w.Null(); break;
  }
}

// Without recursion: trees from outside may nest thousands of levels deep.
template <class W>
void EncodeValue(W& w, const Value& root) {
  struct Open {
    bool object;
    Value::object_t::const_iterator member, members_end;
    Value::array_t::const_iterator item, items_end;
  };
  std::vector<Open> stack;
  const Value* next = &root;
  while (true) {
    if (next != nullptr) {
      if (next->is_object()) {
        w.BeginObject();
        const auto& o = next->get_ref<const Value::object_t&>();
        stack.push_back({true, o.begin(), o.end(), {}, {}});
      } else if (next->is_array()) {
        w.BeginArray();
        const auto& a = next->get_ref<const Value::array_t&>();
        stack.push_back({false, {}, {}, a.begin(), a.end()});
      } else {
        EncodeScalar(w, *next);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.object ? top.member == top.members_end : top.item == top.items_end) {
      if (top.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      stack.pop_back();
    } else if (top.object) {
      w.Key(top.member->first);
      next = &(top.member++)->second;
    } else {
      next = &*top.item++;
    }
  }
}

// ---- decoding ----------------------------------------------------------------------------------

// The members of each parsed object in the order of the text (the tree itself keeps them sorted).
using KeyOrder = std::unordered_map<const Value::object_t*, std::vector<const Value::object_t::value_type*>>;

// Where the text wrote each number that the tree does not hold exactly (floats, integers
// beyond 64 bits, -0), filled by Parse.
class NumberLiterals {
 public:
  void AddMember(const Value* slot, std::string_view text) { entries_.push_back({nullptr, 0, slot, text}); }
  void AddElement(const Value::array_t* array, std::size_t index, std::string_view text) {
    entries_.push_back({array, index, nullptr, text});
  }
  // The whole text is one number; SetRoot tells where the parsed value ended up.
  void AddRoot(std::string_view text) { entries_.push_back({nullptr, 0, nullptr, text}); }
  void SetRoot(const Value* root) { root_ = root; }
  // Each recorded number of the tree by its address, once the tree no longer moves.
  std::unordered_map<const Value*, std::string_view> Index() const;

 private:
  struct Entry {
    const Value::array_t* array;
    std::size_t index;
    const Value* member;
    std::string_view text;
  };
  std::vector<Entry> entries_;
  const Value* root_ = nullptr;
};

// The numbers of a parsed tree as its text wrote them, for messages ("number 1.50") and exact
// integers. Worked out on the first look-up only, by parsing the text again, so that decoding
// that needs none pays nothing.
class TextNumbers {
 public:
  TextNumbers(std::string_view text, const Value& root) : text_(text), root_(&root) {}
  std::optional<std::string_view> Find(const Value& v) const;

 private:
  std::string_view text_;
  const Value* root_;
  mutable std::optional<std::unordered_map<const Value*, std::string_view>> index_;
};

// Keeps the first decoding error and where it happened; decoding goes on past errors.
class DecodeContext {
 public:
  // "json: cannot unmarshal <what> into field <Record>.<path> of type <type>".
  void TypeError(std::string_view what, const std::string& type);
  // "number 1.50": as the text wrote it when decoding a text.
  std::string NumberText(const Value& v) const;
  void Save(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool HasError() const { return error_.has_value(); }
  Error TakeError() { return std::move(*error_); }

  const std::string* record = nullptr;          // innermost record being filled
  const KeyOrder* order = nullptr;              // keys as the text had them, when decoding a text
  const TextNumbers* numbers = nullptr;         // numbers as the text had them, when decoding a text
  std::vector<std::string_view> path;           // JSON keys from the top

 private:
  std::optional<Error> error_;
};

// "string", "number", "bool", "array", "object" of a parsed value.
std::string_view KindName(const Value& v);
// "number 1.5": a number that does not fit its target.
std::string NumberText(const Value& v);
// The number as a whole value inside [lo, hi]; false when it is no such number.
bool DecodeSigned(const Value& v, const DecodeContext& ctx, long long lo, long long hi, long long& out);
bool DecodeUnsigned(const Value& v, const DecodeContext& ctx, unsigned long long hi, unsigned long long& out);
// The number as a float64 or float32; false when it is beyond that type's range.
bool DecodeFloat(const Value& v, bool single, double& out);
// A parsed tree as the untyped form: integers become doubles. `non_finite`, when given, receives
// the first number (of `v`) that is beyond the double range.
Value Untyped(const Value& v, const Value** non_finite = nullptr);
void MakeUntyped(Value& v, const Value** non_finite = nullptr);
// Strict JSON; `order` and `numbers`, when given, receive the key order of every object and the
// texts of the numbers not held exactly.
Result<Value> Parse(std::string_view text, KeyOrder* order = nullptr, NumberLiterals* numbers = nullptr);
bool MatchesKey(std::string_view name, std::string_view key);

template <class T>
void Decode(const Value& v, T& out, DecodeContext& ctx);

template <class T>
void DecodeRecord(const Value& v, T& out, DecodeContext& ctx) {
  if (!v.is_object()) {
    ctx.TypeError(KindName(v), TypeName<T>());
    return;
  }
  const std::string* outer = std::exchange(ctx.record, &RecordName<T>(false));
  auto member = [&](const std::string& k, const Value& item) {
    bool found = false;
    auto apply = [&](const auto& field) {
      ctx.path.push_back(field.name);
      Decode(item, out.*(field.ptr), ctx);
      ctx.path.pop_back();
    };
    ForEachField<T>([&](const auto& field) {
      if (!found && field.name == k) {
        found = true;
        apply(field);
      }
    });
    if (!found) {
      ForEachField<T>([&](const auto& field) {
        if (!found && MatchesKey(field.name, k)) {
          found = true;
          apply(field);
        }
      });
    }
  };
  // In text order, so that of two keys for one field the later wins and the first error is the
  // first in the text.
  const auto& object = v.get_ref<const Value::object_t&>();
  auto order = ctx.order != nullptr ? ctx.order->find(&object) : KeyOrder::const_iterator();
  if (ctx.order != nullptr && order != ctx.order->end()) {
    for (const auto* entry : order->second) member(entry->first, entry->second);
  } else {
    for (const auto& [key, item] : object) member(key, item);
  }
  ctx.record = outer;
}

template <class T>
void Decode(const Value& v, T& out, DecodeContext& ctx) {
  if (v.is_null()) {
    // Like a nil pointer, slice, map or interface: null clears those; other kinds keep their value.
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
      out.clear();
    } else if constexpr (std::is_same_v<T, Value>) {
      out = nullptr;
    }
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      ctx.TypeError(KindName(v), TypeName<T>());
    }
  } else if constexpr (Integer<T>) {
    if (!v.is_number()) {
      ctx.TypeError(KindName(v), TypeName<T>());
    } else if constexpr (std::is_signed_v<T>) {
      long long n = 0;
      if (DecodeSigned(v, ctx, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
        out = static_cast<T>(n);
      } else {
        ctx.TypeError(ctx.NumberText(v), TypeName<T>());
      }
    } else {
      unsigned long long n = 0;
      if (DecodeUnsigned(v, ctx, std::numeric_limits<T>::max(), n)) {
        out = static_cast<T>(n);
      } else {
        ctx.TypeError(ctx.NumberText(v), TypeName<T>());
      }
    }
  } else if constexpr (std::is_enum_v<T>) {
    auto raw = static_cast<std::underlying_type_t<T>>(out);
    Decode(v, raw, ctx);
    out = static_cast<T>(raw);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) {
      ctx.TypeError(KindName(v), TypeName<T>());
      return;
    }
    double d = 0;
    if (!DecodeFloat(v, std::is_same_v<T, float>, d)) {
      ctx.TypeError(ctx.NumberText(v), TypeName<T>());
      return;
    }
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else {
      ctx.TypeError(KindName(v), TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    const Value* non_finite = nullptr;
    out = Untyped(v, &non_finite);
    if (non_finite != nullptr) ctx.TypeError(ctx.NumberText(*non_finite), "float64");
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    Decode(v, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (v.is_string()) {
        if (auto bytes = DecodeBase64(v.get_ref<const std::string&>())) {
          out = std::move(*bytes);
        } else {
          ctx.Save(std::move(bytes.error()));
        }
        return;
      }
    }
    if (!v.is_array()) {
      ctx.TypeError(KindName(v), TypeName<T>());
      return;
    }
    T items;
    items.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type element{};
      Decode(item, element, ctx);
      items.push_back(std::move(element));
    }
    out = std::move(items);
  } else if constexpr (IsStdArray<T>::value) {
    if (!v.is_array()) {
      ctx.TypeError(KindName(v), TypeName<T>());
      return;
    }
    // Extra elements are dropped; missing ones are zero.
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = typename T::value_type{};
      if (i < v.size()) Decode(v[i], out[i], ctx);
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) {
      ctx.TypeError(KindName(v), TypeName<T>());
      return;
    }
    // Keys already in the map stay unless the text names them. An error names the map's field.
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type element{};
      Decode(item, element, ctx);
      out.insert_or_assign(key, std::move(element));
    }
  } else if constexpr (JsonRecord<T>) {
    DecodeRecord(v, out, ctx);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON layer");
  }
}

}  // namespace tovra::detail

namespace tovra {

template <class T>
Result<std::string> Marshal(const T& v) {
  detail::Writer w(false);
  detail::Encode(w, v);
  if (w.Failed()) return std::unexpected(w.TakeError());
  return w.Take();
}

template <class T>
Result<std::string> MarshalIndent(const T& v) {
  detail::Writer w(true);
  detail::Encode(w, v);
  if (w.Failed()) return std::unexpected(w.TakeError());
  return w.Take();
}

template <class T>
Status FromValue(const Value& v, T& out) {
  detail::DecodeContext ctx;
  detail::Decode(v, out, ctx);
  if (ctx.HasError()) return std::unexpected(ctx.TakeError());
  return {};
}

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  detail::KeyOrder order;
  auto parsed = detail::Parse(text, std::is_same_v<T, Value> ? nullptr : &order);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const detail::TextNumbers numbers(text, *parsed);
  detail::DecodeContext ctx;
  ctx.order = order.empty() ? nullptr : &order;
  ctx.numbers = &numbers;
  detail::Decode(*parsed, out, ctx);
  if (ctx.HasError()) return std::unexpected(ctx.TakeError());
  return {};
}

template <class T>
Result<Value> ToValue(const T& v) {
  detail::Builder b;
  detail::Encode(b, v);
  if (b.Failed()) return std::unexpected(b.TakeError());
  return b.Take();
}

template <class T>
std::string ToString(const T& v) {
  auto text = Marshal(v);
  return text ? std::move(*text) : std::string();
}

template <class T>
std::vector<std::uint8_t> ToData(const T& v) {
  auto text = Marshal(v);
  if (!text) return {};
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

template <class T>
std::string ToPrintString(const T& v) {
  auto text = MarshalIndent(v);
  return text ? std::move(*text) : std::string();
}

template <class T, class U>
Result<T> ConvertParam(const U& params) {
  auto text = Marshal(params);
  if (!text) return std::unexpected(std::move(text.error()));
  T out{};
  if (auto st = Unmarshal(*text, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace tovra
