// Template definitions of format.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "tovra/json.hpp"

namespace tovra::detail {

// Prints arguments of any supported type through one shared formatter. Sprintf and Errorf wrap
// each argument as a FmtArg, a borrowed pointer plus functions instantiated for its type, and hand
// the array to FormatArgs, which needs no template. The print function restores the type and
// enters Print, which picks a form at compile time and recurses into composites, sending single
// values to the Printer under its current spec. Errorf also learns which argument %w named and
// keeps that error as the cause.
inline constexpr char32_t kRuneError = 0xFFFD;

// The code point at the start of `s` and its length in bytes; an invalid or cut-off sequence
// gives kRuneError with size 1 (size 0 only for an empty text).
char32_t DecodeRune(std::string_view s, std::size_t& size);
void AppendRune(std::string& out, char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintRune(char32_t r);

// One directive's flags, width and precision.
struct FmtSpec {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;  // %+v: records with their member names
  int width = -1;       // -1: none
  int prec = -1;        // -1: none
  char32_t verb = 'v';
};

// Writes single values under the current directive.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  FmtSpec spec;

  void Int(long long v, std::string_view type);
  void Uint(unsigned long long v, std::string_view type);
  void Float(double v, bool single, std::string_view type);
  void Str(std::string_view s, std::string_view type = "string");
  void Char(char c);
  void Bool(bool v);
  void Bytes(const std::uint8_t* data, std::size_t size);
  void Duration(long long ns);
  void ErrorText(const Error& e);
  void Nil();
  void Untyped(const Value& v);
  // Structure (braces, separators, names) written as is.
  void Raw(std::string_view s) { out_ += s; }
  bool PlusV() const { return spec.plus_v; }

  // Alive while a composite value's elements are printed: a null untyped value there prints
  // <nil> under every verb, and only a null argument itself reads %!d(<nil>).
  class Nested {
   public:
    // Counts rather than sets a flag, so leaving an inner composite still leaves the outer one
    // marked: for a vector of vectors the depth goes 0, 1, 2, 1, 0. A copy would count down twice,
    // hence the deleted copy operations.
    explicit Nested(Printer& p) : p_(p) { ++p_.depth_; }
    ~Nested() { --p_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Printer& p_;
  };

 private:
  void Pad(std::string_view s, bool numeric = false);
  void PadNumber(std::string_view sign, std::string_view digits);
  void BadVerb(std::string_view type, const auto& print_v);
  void NullValue();
  std::string_view TruncatedToPrecision(std::string_view s) const;

  // Borrowed: the target string must outlive the printer.
  std::string& out_;
  int depth_ = 0;
};

// A type-erased argument of Sprintf.
struct FmtArg {
  // Points at the caller's argument without owning it, so an FmtArg must not outlive the Sprintf
  // or Errorf call that built it.
  const void* ptr;
  void (*print)(Printer&, const void*);
  // Takes the value as well, because the name for an untyped Value depends on what it holds.
  std::string (*type_name)(const void*);
  bool (*to_int)(const void*, long long&);  // for '*' width and precision
  const Error* (*as_error)(const void*);
};

// The formatted text; `wrapped` receives the index of the first %w argument, or -1.
std::string FormatArgs(std::string_view format, const FmtArg* args, std::size_t count, int* wrapped);

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// The first matching branch wins, so order matters: a record or container with a String() member
// prints that text, not its elements, and a byte vector reaches Bytes before the general vector
// branch.
template <class T>
void Print(Printer& p, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    p.Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    p.Char(v);
  } else if constexpr (Integer<U>) {
    if constexpr (std::is_signed_v<U>) {
      p.Int(v, TypeName<U>());
    } else {
      p.Uint(v, TypeName<U>());
    }
  } else if constexpr (std::is_enum_v<U>) {
    using I = std::underlying_type_t<U>;
    // Follows the underlying type's sign; an unsigned 64-bit enumerator above the signed maximum
    // would turn negative if sent through Int.
    if constexpr (std::is_signed_v<I>) {
      p.Int(static_cast<long long>(v), TypeName<U>());
    } else {
      p.Uint(static_cast<unsigned long long>(v), TypeName<U>());
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    p.Float(static_cast<double>(v), std::is_same_v<U, float>, TypeName<U>());
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    // Stops at the first NUL, so char[8] holding "abc" prints three characters. The array must
    // contain a terminator.
    p.Str(std::string_view(v, std::char_traits<char>::length(v)));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      p.Nil();
    } else {
      p.Str(v);
    }
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    p.Str(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    p.ErrorText(v);
  } else if constexpr (IsDuration<U>::value) {
    p.Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<U, Value>) {
    p.Untyped(v);
  } else if constexpr (HasStringMethod<U>) {
    // A string returned by value lives until this whole call ends, so the view passed to Str stays
    // valid.
    p.Str(v.String(), TypeName<U>());
  } else if constexpr (IsOptional<U>::value) {
    // Adds no nesting level: a filled optional prints exactly as its content would in the same
    // place.
    if (v) {
      Print(p, *v);
    } else {
      p.Nil();
    }
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    p.Bytes(v.data(), v.size());
  } else if constexpr (IsVector<U>::value || IsStdArray<U>::value) {
    p.Raw("[");
    // The spec stays in force for the elements, so the verb applies to each number, not to the
    // bracketed text.
    Printer::Nested nested(p);
    bool first = true;
    for (const auto& item : v) {
      if (!first) p.Raw(" ");
      first = false;
      Print(p, item);
    }
    p.Raw("]");
  } else if constexpr (IsStringMap<U>::value) {
    p.Raw("map[");
    Printer::Nested nested(p);
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) p.Raw(" ");
      first = false;
      // Keys go through Str, not Raw, so the directive applies to them too.
      p.Str(key);
      p.Raw(":");
      Print(p, item);
    }
    p.Raw("]");
  } else if constexpr (JsonRecord<U>) {
    p.Raw("{");
    Printer::Nested nested(p);
    bool first = true;
    ForEachField<U>([&](const auto& field) {
      if (!first) p.Raw(" ");
      first = false;
      if (p.PlusV()) {
        p.Raw(field.member);
        p.Raw(":");
      }
      Print(p, v.*(field.ptr));
    });
    p.Raw("}");
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(U) == 0, "type not supported by Sprintf");
  }
}

template <class T>
void PrintErased(Printer& p, const void* v) {
  Print(p, *static_cast<const T*>(v));
}

// %T of an untyped value: the type of what it holds, "<nil>" when it holds nothing.
std::string UntypedTypeName(const Value& v);

template <class T>
std::string TypeNameErased([[maybe_unused]] const void* v) {
  if constexpr (std::is_same_v<T, Value>) {
    return UntypedTypeName(*static_cast<const Value*>(v));
  } else if constexpr (IsDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "tovra.Error";
  } else {
    return TypeName<T>();
  }
}

template <class T>
bool ToIntErased(const void* v, long long& out) {
  if constexpr (Integer<T>) {
    const T& n = *static_cast<const T*>(v);
    if constexpr (std::is_unsigned_v<T>) {
      // Refuses what long long can't hold, such as 9223372036854775808, and leaves out untouched.
      if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    }
    out = static_cast<long long>(n);
    return true;
  } else {
    return false;
  }
}

template <class T>
const Error* AsErrorErased(const void* v) {
  if constexpr (std::is_same_v<T, Error>) {
    return static_cast<const Error*>(v);
  } else {
    return nullptr;
  }
}

template <class T>
FmtArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  // All four functions use the same U as the pointer's real type; their casts from void* rely on
  // that. A literal "x" gives U = char[2], not a pointer.
  return FmtArg{&v, &PrintErased<U>, &TypeNameErased<U>, &ToIntErased<U>, &AsErrorErased<U>};
}

}  // namespace tovra::detail

namespace tovra {

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(format);
  } else {
    const detail::FmtArg list[] = {detail::MakeArg(args)...};
    return detail::FormatArgs(format, list, sizeof...(Args), nullptr);
  }
}

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error(std::string(format));
  } else {
    const detail::FmtArg list[] = {detail::MakeArg(args)...};
    int wrapped = -1;
    std::string text = detail::FormatArgs(format, list, sizeof...(Args), &wrapped);
    if (wrapped >= 0) {
      // In Errorf("load %s: %w", name, err) wrapped is 1, so list[1] yields err as the cause. A %w
      // argument that is no Error yields null here, and the new error keeps only its text.
      if (const Error* cause = list[wrapped].as_error(list[wrapped].ptr)) return Error(std::move(text), *cause);
    }
    return Error(std::move(text));
  }
}

}  // namespace tovra
