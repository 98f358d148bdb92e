/*
 * Compares a printf-style formatter, and the error and text helpers beside it, with literal
 * expected strings. The small types in namespace demo give the formatter something to walk:
 * structs that list their members through Fields(), one that describes itself through String(),
 * and an enum. Most formatting tests build a table of finished results and wanted texts and pass
 * it to one comparing loop. Formatting mistakes are expected to show inside the text, not to fail
 * the call.
 */
#include "tovra/format.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace demo {

struct Inner {
  int N = 0;
  std::string Tag;
  static constexpr auto Fields() {
    using Self = Inner;
    // The order of this tuple is the order in which the members are printed: {2, "x"} reads "{2
    // x}".
    return std::tuple{TOVRA_FIELD(N, "n"), TOVRA_FIELD(Tag, "tag")};
  }
};

// Member names differ from the JSON names: %+v shows the member names.
struct Point {
  // Upper case here and lower case in Fields(), so the %+v case can tell which of the two names
  // was printed: it wants "X:1", not "x:1".
  int X = 0;
  std::string Label;
  Inner Sub;
  std::vector<int> Path;
  static constexpr auto Fields() {
    using Self = Point;
    return std::tuple{TOVRA_FIELD(X, "x"), TOVRA_FIELD(Label, "label"), TOVRA_FIELD(Sub, "sub"),
                      TOVRA_FIELD(Path, "path")};
  }
};

// Has String() but no Fields(). %v is expected to use that text, while %d, which does not fit it,
// gives the type name and the text: "%!d(demo.Named=named)".
struct Named {
  std::string String() const { return "named"; }
};

// Puts an untyped value inside a struct, to check that a null there reads <nil> under %d while the
// text beside it is reported as a mistake.
struct Envelope {
  std::string Kind;
  tovra::Value Data;
  static constexpr auto Fields() {
    using Self = Envelope;
    return std::tuple{TOVRA_FIELD(Kind, "kind"), TOVRA_FIELD(Data, "data")};
  }
};

// The value is 2 and not the default 0, so a printed "2" shows that the number was really taken
// from the enumerator.
enum class Color { Red = 2 };

}  // namespace demo

namespace {

using namespace std::chrono_literals;
using tovra::Sprintf;

// Both sides are finished strings, so all the formatting of a table has run before its first
// comparison.
struct Case {
  std::string got;
  std::string want;
};

// EXPECT lets the remaining cases run after a mismatch. The cases have no names, so the message
// gives the position in the table, counted from 0.
void ExpectAll(const Case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Sprintf, Numbers) {
  // The sign counts toward a zero-padded width: -42 under %05d is "-0042". Under %U a negative
  // number shows its 64-bit two's complement, so -42 ends in D6 (256 - 42 = 214). In hexadecimal
  // floating point -2.5 is -1.25 × 2, and 1.25 is 1.4 in base 16, hence "-0X1.4P+01". 1.0f / 3
  // stays a float, so its digits stop at 0x1.555556. Zero padding is not applied to infinity: %05v
  // gives " +Inf".
  const Case cases[] = {
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v|%+v", 42, 42), "42|42"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%+d|% d|%05d|%.3d", 42, 42, -42, 7), "+42| 42|-0042|007"},
      {Sprintf("%x|%X|%#x|%o|%b", 255, 255, 255, 8, 5), "ff|FF|0xff|10|101"},
      {Sprintf("%d|%d", std::numeric_limits<long long>::min(), std::numeric_limits<unsigned long long>::max()),
       "-9223372036854775808|18446744073709551615"},
      {Sprintf("%c|%U|%q", 65, 0x1F600, 120), "A|U+1F600|'x'"},
      {Sprintf("%#U|%#U|%U|%.6U", 42, 0x7, -42, 42), "U+002A '*'|U+0007|U+FFFFFFFFFFFFFFD6|U+00002A"},
      {Sprintf("%q|%+q|%q", 0xA0, 0xD800, 0x10FFFF), R"('\u00a0'|'\ufffd'|'\U0010ffff')"},
      {Sprintf("%x|%x|%X|%x|%.1x", 1.0, 0.0, -2.5, 1.0f / 3, 1.0 / 3), "0x1p+00|0x0p+00|-0X1.4P+01|0x1.555556p-02|0x1.5p-02"},
      {Sprintf("%v|%v|%v|%v|%v", 1.0, 1e6, 123456.0, 0.0001, 0.00001), "1|1e+06|123456|0.0001|1e-05"},
      {Sprintf("%v|%v", 2.5f, 0.1f), "2.5|0.1"},
      {Sprintf("%f|%.2f|%8.3f|%-8.2f|", 3.14159, 3.14159, 3.14159, 3.14159), "3.141590|3.14|   3.142|3.14    |"},
      {Sprintf("%08.2f|%+.1f|% .1f", -3.14159, 2.0, 2.0), "-0003.14|+2.0| 2.0"},
      {Sprintf("%e|%E|%g|%.3g|%G", 1234.5678, 1234.5678, 1234.5678, 1234.5678, 1e-7), "1.234568e+03|1.234568E+03|1234.5678|1.23e+03|1E-07"},
      {Sprintf("%f|%v|%v|%5v|%05v", kInf, -kInf, std::nan(""), kInf, kInf), "+Inf|-Inf|NaN| +Inf| +Inf"},
      {Sprintf("%v|%d", demo::Color::Red, demo::Color::Red), "2|2"},
  };
  ExpectAll(cases, std::size(cases));
}

TEST(Sprintf, TextsAndTruth) {
  // A typed variable, so that the null reaches the formatter as a C string; it is expected to
  // print as <nil> and not to be read.
  const char* null_text = nullptr;
  // Width and precision count code points, not bytes: %5.1s keeps one two-byte letter and pads it
  // with four spaces. Under %q the stray byte \xff is escaped as a byte, while a valid letter
  // stays as it is. A duration is text to %x but a count of nanoseconds to %d: 1500ms is "1.5s",
  // so the bytes 31 2e 35 73, and 2s is 2000000000.
  const Case cases[] = {
      {Sprintf("%s|%v|%5s|%-5s|", "hi", std::string("hi"), "hi", std::string_view("hi")), "hi|hi|   hi|hi   |"},
      {Sprintf("%.2s|%5.1s|", "h\xc3\xa9llo", "\xc3\xa9t\xc3\xa9"), "h\xc3\xa9|    \xc3\xa9|"},
      {Sprintf("%q", "a\"b\n\x01\xff\xc3\xa9"), R"("a\"b\n\x01\xff)" "\xc3\xa9\""},
      {Sprintf("%+q|%#q", "\xc3\xa9", "a`b"), R"("\u00e9"|"a`b")"},
      {Sprintf("%.1q|%.3q", "hello", "h\xc3\xa9llo"), "\"h\"|\"h\xc3\xa9l\""},
      // code points that are not printable are escaped
      {Sprintf("%q", "\xc2\xa0|\xe3\x80\x80|\xe2\x80\x8b|\xe2\x80\x8e|\xe2\x81\xa0|\xe1\xa0\x8e|\xcd\xb8|\xf4\x8f\xbf\xbf"),
       R"("\u00a0|\u3000|\u200b|\u200e|\u2060|\u180e|\u0378|\U0010ffff")"},
      {Sprintf("%x|%X|% x", "hi", "hi", "hi"), "6869|6869|68 69"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%c|%v|%d", 'a', 'a', 'a'), "a|a|97"},
      {Sprintf("%s", null_text), "<nil>"},
      {Sprintf("%v|%s|%w|%q", tovra::Error("boom"), tovra::Error("boom"), tovra::Error("boom"), tovra::Error("b")),
       "boom|boom|boom|\"b\""},
      {Sprintf("%v|%s|%d", 1500ms, 90s, 2s), "1.5s|1m30s|2000000000"},
      {Sprintf("%x|%X", 1500ms, 1500ms), "312e3573|312E3573"},
      {Sprintf("%v|%d", demo::Named{}, demo::Named{}), "named|%!d(demo.Named=named)"},
      {Sprintf("%T|%T|%T|%T", 1.5, std::string(), 1, std::vector<int>{}), "float64|string|int|[]int"},
      {Sprintf("%T|%T|%T", tovra::Value("s"), *tovra::ToInterface("1"), tovra::Value()), "string|float64|<nil>"},
  };
  ExpectAll(cases, std::size(cases));
}

TEST(Sprintf, Composites) {
  // The inner Tag is empty, so its place shows only as the space in "{2 }". The label holds a
  // space, and the output does not quote it.
  demo::Point p{1, "a b", {2, ""}, {3, 4}};
  const auto null_member = tovra::Value::parse(R"({"f":null})");
  // Nulls at two depths: directly in the list, and in a list inside an object.
  const auto null_item = tovra::Value::parse(R"(["a",null,{"b":[null]}])");
  // Verb and width apply to the elements, not to the whole: %3d of {1, 2} is "[  1   2]". Map keys
  // come out sorted and go through the verb too, so under %x the key "f" reads 66. A vector of
  // bytes is text to %s and %x but a list of numbers to %v.
  const Case cases[] = {
      {Sprintf("%v", p), "{1 a b {2 } [3 4]}"},
      {Sprintf("%+v", p), "{X:1 Label:a b Sub:{N:2 Tag:} Path:[3 4]}"},
      {Sprintf("%d", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%q|%v", std::vector<std::string>{"a", "b"}, std::vector<std::string>{}), R"(["a" "b"]|[])"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v|%v", std::optional<int>{}, std::optional<int>{5}), "<nil>|5"},
      {Sprintf("%s|%v|%x", std::vector<std::uint8_t>{'h', 'i'}, std::vector<std::uint8_t>{'h', 'i'},
               std::vector<std::uint8_t>{'h', 'i'}),
       "hi|[104 105]|6869"},
      {Sprintf("%v", tovra::Value::parse(R"({"b":[1,"x",true],"a":1.5,"c":null,"d":{}})")),
       "map[a:1.5 b:[1 x true] c:<nil> d:map[]]"},
      {Sprintf("%v", *tovra::ToInterface(R"({"n":2})")), "map[n:2]"},
      {Sprintf("%s", demo::Inner{1, "x"}), "{%!s(int=1) x}"},
      // A null inside a composite is <nil> under every verb, never padded; only a null argument
      // itself reads %!d(<nil>).
      {Sprintf("%d|%q|%x", null_member, null_member, null_member),
       R"(map[%!d(string=f):<nil>]|map["f":<nil>]|map[66:<nil>])"},
      {Sprintf("%d|%5s", null_item, null_item),
       "[%!d(string=a) <nil> map[%!d(string=b):[<nil>]]]|[    a <nil> map[    b:[<nil>]]]"},
      {Sprintf("%6v|%6v", tovra::Value(), tovra::Value::parse("[null]")), " <nil>|[<nil>]"},
      {Sprintf("%q|%x", std::vector<tovra::Value>{tovra::Value(), "x"}, std::map<std::string, tovra::Value>{{"f", {}}}),
       R"([<nil> "x"]|map[66:<nil>])"},
      {Sprintf("%d", demo::Envelope{"k", {}}), "{%!d(string=k) <nil>}"},
  };
  ExpectAll(cases, std::size(cases));
}

TEST(Sprintf, MistakesAreShownInline) {
  // An argument that does not fit its verb is shown with verb, type and value. A star takes its
  // number from the arguments: in "%-*d" the 3 is the width and the 1 the value, giving "1  ". A
  // star that meets a text reports BADWIDTH and leaves the next argument to the verb. A lone % at
  // the end uses up nothing, so the 1 after it is also reported as extra.
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s|%z|%t", 5, 1.5, 1), "%!s(int=5)|%!z(float64=1.5)|%!t(int=1)"},
      {Sprintf("%d|%s", true, std::optional<double>(2.0)), "%!d(bool=true)|%!s(float64=2)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      // an empty untyped value
      {Sprintf("%s|%d|%v", tovra::Value(), tovra::Value(), tovra::Value()), "%!s(<nil>)|%!d(<nil>)|<nil>"},
      {Sprintf("%d", 1, tovra::Value()), "1%!(EXTRA <nil>)"},
      {Sprintf("50%", 1), "50%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("100%% %d", 5), "100% 5"},
      {Sprintf("%*d|%-*d|%.*f", 5, 42, 3, 1, 2, 3.14159), "   42|1  |3.14"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      // No arguments: the text is used as it is.
      {Sprintf("100% sure %d"), "100% sure %d"},
  };
  ExpectAll(cases, std::size(cases));
}

TEST(Errorf, KeepsTheFirstWrappedErrorAsCause) {
  tovra::Error inner("boom");
  tovra::Error e = tovra::Errorf("load %s: %w", "cfg", inner);
  EXPECT_EQ(e.Text(), "load cfg: boom");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "boom");
  EXPECT_TRUE(e.Is("boom"));

  // Both texts appear in the message, but only the first %w supplies the cause.
  tovra::Error two = tovra::Errorf("%w / %w", tovra::Error("a"), tovra::Error("b"));
  EXPECT_EQ(two.Text(), "a / b");
  ASSERT_NE(two.Cause(), nullptr);
  EXPECT_EQ(two.Cause()->Text(), "a");

  struct Case {
    tovra::Error e;
    std::string text;
  };
  // None of these has a cause: %v copies the error's text without wrapping it, %w was given a
  // number, and the last has no arguments, so its % stays plain text.
  const Case plain[] = {
      {tovra::Errorf("code %d: %v", 3, inner), "code 3: boom"},
      {tovra::Errorf("%w", 1), "%!w(int=1)"},
      {tovra::Errorf("50% off"), "50% off"},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(c.e.Text(), c.text);
    EXPECT_EQ(c.e.Cause(), nullptr) << c.text;
  }
}

TEST(DurationString, MatchesTheLogForm) {
  using std::chrono::nanoseconds;
  // The last two are the ends of the 64-bit range. 2^63 - 1 ns is 9223372036.854775807s; 2562047h
  // takes 9223369200 of these, and the 2836 left are 47m16s. The minimum is one nanosecond larger
  // in size, ending in 808, and has no positive counterpart in 64 signed bits, so code that simply
  // negates it would overflow.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {500ns, "500ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {1h + 1min + 1001ms, "1h1m1.001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<long long>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<long long>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(tovra::DurationString(d), want) << d.count();
}

TEST(TextHelpers, TrimSpace) {
  // The literals are split after \xff because a hex escape runs on as long as hex digits follow,
  // and "a" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"  \t a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space, ideographic space
      {"", ""},
      {" \r\n\v\f ", ""},
      {"\xff" "a\xff", "\xff" "a\xff"},                // invalid bytes are no space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},            // zero-width space is no white space
      {"x\xe2\x80\x89", "x"},                        // thin space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tovra::TrimSpace(in), want) << in;
}

TEST(TextHelpers, ToLower) {
  // The result can differ in length from the input: the two-byte U+0130 becomes the single byte
  // "i", and one invalid byte becomes the three-byte replacement character U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"HeLLo A-Z[@", "hello a-z[@"},
      {"\xc3\x80\xc3\x89\xc3\x8e\xc3\x9e", "\xc3\xa0\xc3\xa9\xc3\xae\xc3\xbe"},  // ÀÉÎÞ
      {"\xc5\xb8\xc4\x80\xc7\x84", "\xc3\xbf\xc4\x81\xc7\x86"},                 // ŸĀǄ
      {"\xce\x91\xce\x92\xce\xa3", "\xce\xb1\xce\xb2\xcf\x83"},                 // ΑΒΣ
      {"\xd0\x9f\xd0\xa0\xd0\x81", "\xd0\xbf\xd1\x80\xd1\x91"},                 // ПРЁ
      {"\xc4\xb0", "i"},                                                          // İ
      {"\xe2\x84\xaa", "k"},                                                      // Kelvin sign
      {"\xff" "A", "\xef\xbf\xbd" "a"},                                             // invalid byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tovra::ToLower(in), want) << in;
}

TEST(TextHelpers, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Equal texts may differ in byte length: "k" takes one byte and the Kelvin sign three, so a
  // length check cannot rule a match out. One character matches one character, which is why the
  // sharp s equals its capital form but not "SS".
  const Case cases[] = {
      {"Go", "GO", true},
      {"messageType", "MessageType", true},
      {"\xcf\x83", "\xcf\x82", true},                    // σ ς
      {"\xce\xa3", "\xcf\x82", true},                    // Σ ς
      {"k", "\xe2\x84\xaa", true},                       // k, Kelvin sign
      {"\xc3\x9f", "\xe1\xba\x9e", true},                // ß ẞ
      {"\xc5\xbf", "S", true},                           // long s
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\xbf\xd0\xa0\xd0\x98", true},  // При пРИ
      {"i", "\xc4\xb0", false},                          // İ folds only with itself
      {"\xc4\xb1", "I", false},                          // ı too
      {"a", "ab", false},
      {"Stra\xc3\x9f" "e", "STRASSE", false},             // no full folding
      {"name", "nam\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tovra::EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
