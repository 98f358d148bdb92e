/*
 * Pins down the exact JSON text that tovra writes, the records it reads back and the wording of
 * its errors, using tables of inputs and expected results. The record types in demo list their
 * members in a static Fields() tuple, and the tests pass them to Marshal, Unmarshal and the
 * conversion helpers. Writer cases go through Encoded, which folds success and failure into one
 * string. Reader cases decode over an already filled Sample and then compare the whole record, so
 * a field that was wrongly touched or wrongly left alone shows up too. The last tests cover
 * nesting depth on a small stack, lenient strings, base64 and conversions between records and
 * untyped values.
 */
#include "tovra/json.hpp"

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace demo {

// Nested in Sample and Sparse. The defaulted comparison is needed here because Sample's own
// defaulted operator== compares its inner member with it.
struct Inner {
  int n = 0;
  std::string label;
  bool operator==(const Inner&) const = default;
  // Pairs each member with its JSON name. The order of the tuple is the order in which the writer
  // puts out the fields. Self is declared for the TOVRA_FIELD macro, which is handed just the
  // member and the name.
  static constexpr auto Fields() {
    using Self = Inner;
    return std::tuple{TOVRA_FIELD(n, "n"), TOVRA_FIELD(label, "label")};
  }
};

// Target of the reader tests, with members of many kinds so that each can show its own rule for
// null, wrong kinds and range. The integer widths differ on purpose: error texts name them as int,
// int8, uint32 and int64, so changing a member's type changes the expected messages.
struct Sample {
  std::string name;
  int count = 0;
  // Holds -128 to 127, so the reader tests accept -128 and refuse 128.
  std::int8_t small = 0;
  std::uint32_t u = 0;
  double ratio = 0;
  bool on = false;
  Inner inner;
  std::vector<int> list;
  std::map<std::string, int> tags;
  std::optional<int> maybe;
  // Takes any JSON value, and numbers inside it are decoded as doubles. This is why an overflow in
  // here is reported as type float64.
  tovra::Value any;
  // Wide enough to show that integers are not read by way of a double: 9007199254740993 is 2^53 +
  // 1, which a double would round to a neighbour.
  std::int64_t id = 0;
  float single = 0;
  bool operator==(const Sample&) const = default;
  static constexpr auto Fields() {
    using Self = Sample;
    return std::tuple{TOVRA_FIELD(name, "name"),   TOVRA_FIELD(count, "count"), TOVRA_FIELD(small, "small"),
                      TOVRA_FIELD(u, "u"),         TOVRA_FIELD(ratio, "ratio"), TOVRA_FIELD(on, "on"),
                      TOVRA_FIELD(inner, "inner"), TOVRA_FIELD(list, "list"),   TOVRA_FIELD(tags, "tags"),
                      TOVRA_FIELD(maybe, "maybe"), TOVRA_FIELD(any, "any"),       TOVRA_FIELD(id, "id"),
                      TOVRA_FIELD(single, "single")};
  }
};

// Declared out of alphabetical order, one field omitted when empty.
struct Ordered {
  int zeta = 0;
  std::string alpha;
  std::string note;
  static constexpr auto Fields() {
    using Self = Ordered;
    // Only note carries OmitEmpty. With {0, "", "n"} the zero and the empty alpha are still
    // written, while {2, "x", ""} loses its note.
    return std::tuple{TOVRA_FIELD(zeta, "zeta"), TOVRA_FIELD(alpha, "alpha"), TOVRA_FIELD(note, "note").OmitEmpty()};
  }
};

// Marks every field OmitEmpty to show what counts as empty for each kind. A default Sparse still
// writes rec, because a record is not treated as empty even when all its members are zero.
struct Sparse {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<std::string> o;
  tovra::Value any;
  Inner rec;
  static constexpr auto Fields() {
    using Self = Sparse;
    return std::tuple{TOVRA_FIELD(b, "b").OmitEmpty(), TOVRA_FIELD(i, "i").OmitEmpty(),
                      TOVRA_FIELD(d, "d").OmitEmpty(), TOVRA_FIELD(s, "s").OmitEmpty(),
                      TOVRA_FIELD(v, "v").OmitEmpty(), TOVRA_FIELD(m, "m").OmitEmpty(),
                      TOVRA_FIELD(o, "o").OmitEmpty(), TOVRA_FIELD(any, "any").OmitEmpty(),
                      TOVRA_FIELD(rec, "rec").OmitEmpty()};
  }
};

// Puts both float widths side by side: 0.3f and 0.3 must both come out as 0.3, each with the
// shortest digits for its own width. It also serves as the record that cannot be encoded once d is
// infinite.
struct Floats {
  float f = 0;
  double d = 0;
  static constexpr auto Fields() {
    using Self = Floats;
    return std::tuple{TOVRA_FIELD(f, "f"), TOVRA_FIELD(d, "d")};
  }
};

// Two fields whose names differ only in case.
struct Twins {
  // Stays first in the table below, which decides the case where neither name matches exactly:
  // "KEY" folds to both and goes to this member.
  int upper = 0;
  int lower = 0;
  bool operator==(const Twins&) const = default;
  static constexpr auto Fields() {
    using Self = Twins;
    return std::tuple{TOVRA_FIELD(upper, "Key"), TOVRA_FIELD(lower, "key")};
  }
};

struct Request {
  std::string name;
  std::string taskOpt;
  std::string taskId;
  // Replaces the C++ type name in error texts, so a wrong kind in name is reported as
  // DDSWSRequestData.name and not Request.name.
  static constexpr std::string_view JsonName() { return "DDSWSRequestData"; }
  static constexpr auto Fields() {
    using Self = Request;
    return std::tuple{TOVRA_FIELD(name, "name"), TOVRA_FIELD(taskOpt, "taskOpt"), TOVRA_FIELD(taskId, "taskId")};
  }
};

struct Blob {
  // A vector of std::uint8_t is written as one base64 string and not as an array of numbers, which
  // is how other vectors are written. An empty one gives "" and not null.
  std::vector<std::uint8_t> data;
  static constexpr auto Fields() {
    using Self = Blob;
    return std::tuple{TOVRA_FIELD(data, "data")};
  }
};

}  // namespace demo

namespace {

using tovra::Value;
using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The text, or "error: <text>".
template <class T>
std::string Encoded(const T& v) {
  // Reads the error only when there is no text, so a table can hold good and failing inputs in the
  // same form.
  auto text = tovra::Marshal(v);
  return text ? *text : "error: " + text.error().Text();
}

// Holds finished strings: got is computed while the table is being built, so all encodings run
// before the first comparison.
struct WriteCase {
  std::string got;
  std::string want;
};

TEST(JsonWriter, FollowsTheWireRules) {
  demo::Sparse full;
  full.b = true;
  full.i = -1;
  full.d = 0.5;
  full.s = "x";
  full.v = {0};
  full.m = {{"k", 0}};
  // An optional that holds an empty string is not empty for OmitEmpty; only an optional without a
  // value is left out. The expected text therefore has "o":"".
  full.o = "";
  // An empty object still counts as a value, unlike the null of a default Value, so "any":{} is
  // written.
  full.any = Value::object();

  const WriteCase cases[] = {
      // record fields in table order under their JSON names; OmitEmpty
      {Encoded(demo::Ordered{2, "x", ""}), R"({"zeta":2,"alpha":"x"})"},
      {Encoded(demo::Ordered{0, "", "n"}), R"({"zeta":0,"alpha":"","note":"n"})"},
      {Encoded(demo::Sparse{}), R"({"rec":{"n":0,"label":""}})"},
      {Encoded(full), R"({"b":true,"i":-1,"d":0.5,"s":"x","v":[0],"m":{"k":0},"o":"","any":{},)"
                      R"("rec":{"n":0,"label":""}})"},
      // map keys in ascending byte order, for maps and untyped objects alike
      {Encoded(std::map<std::string, int>{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}}),
       R"({"B":2,"a":3,"b":1,"é":4})"},
      {Encoded(Value::parse(R"({"b":1,"é":2,"B":3,"a":{"z":1,"y":2}})")), R"({"B":3,"a":{"y":2,"z":1},"b":1,"é":2})"},
      // string escapes
      {Encoded("<a href=\"x\">&</a>"s), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Encoded("\n\r\t\b\f\x01\x1f\x7f\\"s), R"("\n\r\t\u0008\u000c\u0001\u001f)"
                                               "\x7f"
                                               R"(\\")"},
      {Encoded("\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9\xe4\xb8\xad"s), R"("\u2028|\u2029|é中")"},
      {Encoded("a\xff" "b\xc3"s), R"("a\ufffdb\ufffd")"},
      {Encoded("\xed\xa0\x80"s), R"("\ufffd\ufffd\ufffd")"},  // a surrogate is no valid UTF-8
      // floats: shortest form, exponent only below 1e-6 and from 1e21 on
      {Encoded(std::vector<double>{1.0, 0.000001, 1e-7, 1e21, 1e20, -2.5, 0.1, 1.5e-10, -0.0, 1e300, 5e-324}),
       "[1,0.000001,1e-7,1e+21,100000000000000000000,-2.5,0.1,1.5e-10,-0,1e+300,5e-324]"},
      {Encoded(std::vector<float>{0.1f, 1e-7f, 3.4e38f, 16777216.0f}), "[0.1,1e-7,3.4e+38,16777216]"},
      // beyond 2^53 (float32: 2^24) the shortest digits are padded with zeros
      {Encoded(123456789012345678901.0), "123456789012345680000"},
      {Encoded(9223372036854775807.0), "9223372036854776000"},
      {Encoded(3e10f), "30000000000"},
      {Encoded(*tovra::ToInterface("12345678901234567890")), "12345678901234567000"},
      // -0 keeps its sign, untyped or as a double
      {Encoded(*tovra::ToInterface("-0")), "-0"},
      {Encoded(*tovra::ToInterface("[-0,0,-0.0]")), "[-0,0,-0]"},
      {Encoded(demo::Floats{0.3f, 0.3}), R"({"f":0.3,"d":0.3})"},
      // NaN and infinities cannot be written, also deep inside
      {Encoded(std::nan("")), "error: json: unsupported value: NaN"},
      {Encoded(kInf), "error: json: unsupported value: +Inf"},
      {Encoded(demo::Floats{0, -kInf}), "error: json: unsupported value: -Inf"},
      {Encoded(Value::array({1, std::nan("")})), "error: json: unsupported value: NaN"},
      // integers, bytes, absent values
      {Encoded(std::vector<long long>{std::numeric_limits<long long>::min(), 0}), "[-9223372036854775808,0]"},
      {Encoded(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Encoded(demo::Blob{{1, 2, 3, 255}}), R"({"data":"AQID/w=="})"},
      {Encoded(demo::Blob{{0x61, 0x62}}), R"({"data":"YWI="})"},
      {Encoded(demo::Blob{}), R"({"data":""})"},
      {Encoded(std::optional<int>{}), "null"},
      {Encoded(std::vector<std::optional<int>>{std::nullopt, 3}), "[null,3]"},
      {Encoded(std::vector<int>{}), "[]"},
      {Encoded(std::map<std::string, int>{}), "{}"},
      // untyped numbers: integers stay integers, doubles take the float form
      {Encoded(Value::parse(R"([3, 3.0, 0.5, -7, 1e-7, null, true, "s"])")), R"([3,3,0.5,-7,1e-7,null,true,"s"])"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the index is what identifies the failing
    // row, counted from 0.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(JsonWriter, IndentsByTwoBlanks) {
  Value v = Value::parse(R"({"b":[1,{"c":[]}],"a":{},"d":"<"})");
  // The input has its keys as b, a, d, and the output sorts them. Empty arrays and objects stay on
  // one line, and the HTML escape for < applies to indented text as well.
  EXPECT_EQ(*tovra::MarshalIndent(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"\\u003c\"\n"
            "}");
  // A record keeps the order of its field table here too: n comes before label, although sorting
  // would swap them.
  EXPECT_EQ(tovra::ToPrintString(demo::Inner{1, "x"}), "{\n  \"n\": 1,\n  \"label\": \"x\"\n}");
  EXPECT_EQ(tovra::ToPrintString(std::vector<int>{}), "[]");
  // This helper has no way to return an error, so a value that cannot be written gives an empty
  // string.
  EXPECT_EQ(tovra::ToPrintString(kInf), "");
  // Starts at 1 so that a decode which leaves the target alone is noticed. The check goes through
  // the text because -0.0 == 0.0 is true, and comparing numbers would miss a lost sign.
  double minus_zero = 1;
  ASSERT_TRUE(tovra::Unmarshal("-0", minus_zero));
  EXPECT_EQ(Encoded(minus_zero), "-0");
}

// One decode and the full record expected after it. Failing rows can carry a change as well, since
// fields that could be decoded are filled in even when another one is in error.
struct ReadCase {
  std::string text;
  std::function<void(demo::Sample&)> change;  // applied to the preset to get the expected record
  std::string error;                          // expected error, empty for success
};

// Starts most fields at values other than their defaults, so that keeping, clearing and
// overwriting can be told apart. For instance, [1,"x",3] must give {1, 0, 3}: the bad element is
// zeroed and the old 9 does not show through.
demo::Sample Preset() {
  demo::Sample s;
  s.name = "keep";
  s.count = 7;
  s.inner = {1, "kept"};
  s.list = {9, 9, 9};
  s.tags = {{"a", 1}};
  s.maybe = 4;
  s.any = "old";
  return s;
}

TEST(JsonReader, DecodesOverTheRecord) {
  using S = demo::Sample;
  // Errors about a whole value use the type's name with its namespace, while errors about a field
  // use the short form, as in Sample.count.
  const std::string ns = "demo.Sample";
  // Null leaves strings, numbers and records as they are, but empties lists, maps, optionals and
  // untyped values. Lists are replaced, while maps and nested records are merged: adding {"b":2}
  // keeps the preset "a", and {"n":2} keeps the label "kept". In a nested error the type is that
  // of the innermost record and the path starts at the outermost, giving Inner.inner.n. A whole
  // number written as 5.0 fits an int, 1.5 does not. 1.7976931348623159e308 is reported as out of
  // range, yet the untyped array keeps an infinity in its place.
  const ReadCase cases[] = {
      {R"({"name":"a"})", [](S& s) { s.name = "a"; }, ""},
      {R"({"NAME":"b","CoUnT":3})", [](S& s) { s.name = "b"; s.count = 3; }, ""},
      {R"({"zzz":1,"name":"c","deep":{"x":[1]}})", [](S& s) { s.name = "c"; }, ""},
      {R"({"name":"a","NAME":"b"})", [](S& s) { s.name = "b"; }, ""},  // the later key in the text wins
      {R"({"NAME":"b","name":"a"})", [](S& s) { s.name = "a"; }, ""},
      {R"({"name":null,"count":null,"inner":null})", [](S&) {}, ""},
      {R"({"list":null,"tags":null,"maybe":null,"any":null})",
       [](S& s) { s.list.clear(); s.tags.clear(); s.maybe.reset(); s.any = nullptr; }, ""},
      {R"({"count":5.0,"ratio":2,"on":true,"u":4294967295,"small":-128})",
       [](S& s) { s.count = 5; s.ratio = 2; s.on = true; s.u = 4294967295u; s.small = -128; }, ""},
      {R"({"inner":{"n":2}})", [](S& s) { s.inner.n = 2; }, ""},
      {R"({"list":[1,2]})", [](S& s) { s.list = {1, 2}; }, ""},
      {R"({"list":[]})", [](S& s) { s.list.clear(); }, ""},
      {R"({"tags":{"b":2}})", [](S& s) { s.tags["b"] = 2; }, ""},
      {R"({"maybe":5})", [](S& s) { s.maybe = 5; }, ""},
      {R"({"id":9007199254740993})", [](S& s) { s.id = 9007199254740993; }, ""},  // beyond a double's precision
      // wrong kinds; decoding goes on past the first error, which is the one reported
      {R"({"count":"5","name":"z"})", [](S& s) { s.name = "z"; },
       "json: cannot unmarshal string into field Sample.count of type int"},
      {R"({"name":5})", [](S&) {}, "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"u":"x","count":"x"})", [](S&) {}, "json: cannot unmarshal string into field Sample.u of type uint32"},
      {R"({"on":"true"})", [](S&) {}, "json: cannot unmarshal string into field Sample.on of type bool"},
      {R"({"list":{"a":1}})", [](S&) {}, "json: cannot unmarshal object into field Sample.list of type []int"},
      {R"({"inner":[1]})", [](S&) {}, "json: cannot unmarshal array into field Sample.inner of type demo.Inner"},
      {R"({"inner":{"n":"x","label":"y"}})", [](S& s) { s.inner.label = "y"; },
       "json: cannot unmarshal string into field Inner.inner.n of type int"},
      {R"({"list":[1,"x",3]})", [](S& s) { s.list = {1, 0, 3}; },
       "json: cannot unmarshal string into field Sample.list of type int"},
      {R"({"tags":{"q":true}})", [](S& s) { s.tags["q"] = 0; },
       "json: cannot unmarshal bool into field Sample.tags of type int"},  // the map's field, not its key
      // numbers that do not fit
      {R"({"count":1.5})", [](S&) {}, "json: cannot unmarshal number 1.5 into field Sample.count of type int"},
      {R"({"count":3000000000})", [](S&) {},
       "json: cannot unmarshal number 3000000000 into field Sample.count of type int"},
      {R"({"small":128})", [](S&) {}, "json: cannot unmarshal number 128 into field Sample.small of type int8"},
      {R"({"u":-1})", [](S&) {}, "json: cannot unmarshal number -1 into field Sample.u of type uint32"},
      {R"({"u":1e300})", [](S&) {}, "json: cannot unmarshal number 1e300 into field Sample.u of type uint32"},
      // numbers quoted as the text wrote them
      {R"({"count":1.50})", [](S&) {}, "json: cannot unmarshal number 1.50 into field Sample.count of type int"},
      {R"({"id":1e19})", [](S&) {}, "json: cannot unmarshal number 1e19 into field Sample.id of type int64"},
      {R"({"single":1e39})", [](S&) {}, "json: cannot unmarshal number 1e39 into field Sample.single of type float32"},
      // beyond the double range, in a double and in an untyped value
      {R"({"ratio":1e400})", [](S&) {}, "json: cannot unmarshal number 1e400 into field Sample.ratio of type float64"},
      {R"({"ratio":-1e400})", [](S&) {}, "json: cannot unmarshal number -1e400 into field Sample.ratio of type float64"},
      {R"({"any":{"x":[1,1.7976931348623159e308]}})", [](S& s) { s.any = Value::parse(R"({"x":[1.0]})"); s.any["x"].push_back(kInf); },
       "json: cannot unmarshal number 1.7976931348623159e308 into field Sample.any of type float64"},
      // integers beyond their type, also beyond 64 bits, and a negative zero into an unsigned field
      {R"({"id":-9223372036854775809})", [](S&) {},
       "json: cannot unmarshal number -9223372036854775809 into field Sample.id of type int64"},
      {R"({"id":-9223372036854775808,"count":-0})", [](S& s) { s.id = std::numeric_limits<std::int64_t>::min(); s.count = 0; }, ""},
      {R"({"u":-0})", [](S&) {}, "json: cannot unmarshal number -0 into field Sample.u of type uint32"},
      // the largest float32 fits it
      {R"({"single":3.4028235e38})", [](S& s) { s.single = std::numeric_limits<float>::max(); }, ""},
      // the whole text
      {R"([1])", [](S&) {}, "json: cannot unmarshal array into value of type " + ns},
      {"null", [](S&) {}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    demo::Sample got = Preset();
    // Both records start from the same preset, so change needs to state just the difference that
    // the text makes.
    demo::Sample want = Preset();
    c.change(want);
    auto st = tovra::Unmarshal(c.text, got);
    if (c.error.empty()) {
      // The streamed message is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(st.has_value()) << "case " << i << ": " << st.error().Text();
    } else {
      // If a decode succeeds where an error was expected, the left side is empty and the
      // comparison fails without touching error().
      EXPECT_EQ(st ? "" : st.error().Text(), c.error) << "case " << i;
    }
    // Runs for failing rows too, which is what checks that decoding carried on past the first
    // error and that a refused number left its field alone.
    EXPECT_EQ(got, want) << "case " << i << ": " << tovra::ToString(got);
  }
}

// Integers in untyped values become doubles even when written without a point. This includes
// 18446744073709551615, the largest unsigned 64-bit number, which a double cannot hold exactly.
TEST(JsonReader, UntypedValuesHoldDoubles) {
  demo::Sample s;
  ASSERT_TRUE(tovra::Unmarshal(R"({"any":{"x":1,"y":[2,-3,18446744073709551615],"z":"s"}})", s));
  EXPECT_TRUE(s.any["x"].is_number_float());
  EXPECT_EQ(s.any["x"].get<double>(), 1.0);
  for (const auto& item : s.any["y"]) EXPECT_TRUE(item.is_number_float()) << item;
  EXPECT_EQ(s.any["z"], "s");

  auto tree = tovra::ToInterface(R"({"b":[1,2.5],"a":{"n":10},"c":null})");
  ASSERT_TRUE(tree);
  EXPECT_TRUE((*tree)["a"]["n"].is_number_float());
  EXPECT_TRUE((*tree)["b"][0].is_number_float());
  EXPECT_TRUE((*tree)["c"].is_null());
  // The doubles print without a fraction when they are whole, so 10 comes back as 10 and not 10.0,
  // and the keys come back sorted.
  EXPECT_EQ(tovra::ToString(*tree), R"({"a":{"n":10},"b":[1,2.5],"c":null})");
}

// The error text of a decoding, or "ok".
template <class T>
std::string DecodeError(std::string_view text) {
  // T appears in no parameter, so callers must name it. The braces zero-initialise plain numbers
  // before they are decoded into.
  T out{};
  auto st = tovra::Unmarshal(text, out);
  return st ? "ok" : st.error().Text();
}

// Without a record around the value there is no field to name, so the message says "value of
// type". For containers it names the type of the element that failed: a string inside the map is
// reported against int, not against the map.
TEST(JsonReader, WholeTextErrorsNameOnlyTheType) {
  auto tree = tovra::ToInterface("1e400");
  EXPECT_EQ(tree ? "ok" : tree.error().Text(), "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(DecodeError<Value>("[1e400]"), "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(DecodeError<double>("-1e400"), "json: cannot unmarshal number -1e400 into value of type float64");
  EXPECT_EQ(DecodeError<std::int64_t>("-9223372036854775809"),
            "json: cannot unmarshal number -9223372036854775809 into value of type int64");
  EXPECT_EQ(DecodeError<std::uint64_t>("-0"), "json: cannot unmarshal number -0 into value of type uint64");
  // The extra parentheses keep the comma in the map's template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ((DecodeError<std::map<std::string, int>>(R"({"k":"s"})")),
            "json: cannot unmarshal string into value of type int");
}

TEST(JsonReader, ExactNameWinsOverCaseFold) {
  struct Case {
    std::string text;
    demo::Twins want;
  };
  // "key" must reach lower although upper comes first in the table and would match when case is
  // ignored. So the exact match has to be looked for across all fields before any folding.
  const Case cases[] = {
      {R"({"key":1})", {0, 1}},
      {R"({"Key":2})", {2, 0}},
      {R"({"KEY":3})", {3, 0}},  // no exact match: the first field that folds
  };
  for (const auto& c : cases) {
    demo::Twins got;
    ASSERT_TRUE(tovra::Unmarshal(c.text, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JsonReader, TextThatIsNoJsonFails) {
  // Text that stops inside a literal, number or escape is reported as if a blank followed, so
  // "tru" complains about ' '. Text that stops elsewhere, even inside a string, gives "unexpected
  // end". "01" fails at the 1 because 0 is already a complete number. The byte 0xff is shown as
  // the character U+00FF, hence the two bytes \xc3\xbf in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":"a)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"[1", "unexpected end of JSON input"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"name":})", "invalid character '}' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {[] {
         std::string deep;
         // Opens one object more than the 10000 levels allowed. The depth error comes at the last
         // brace, before the missing closing braces could be noticed, and objects count towards
         // the limit just as arrays do.
         for (int i = 0; i < 10001; ++i) deep += R"({"a":)";
         return deep;
       }(),
       "invalid character '{' exceeded max depth"},
  };
  for (const auto& [text, want] : cases) {
    demo::Sample s;
    auto st = tovra::Unmarshal(text, s);
    // Must be fatal, because the next line reads the error, which exists only when decoding
    // failed.
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), want) << text;
    // The same text must give the same message whether it is read into a record or into an untyped
    // tree.
    auto tree = tovra::ToInterface(text);
    ASSERT_FALSE(tree) << text;
    EXPECT_EQ(tree.error().Text(), want) << text;
  }
}

// Runs `f` on a thread with a stack of `bytes`.
void OnStackOf(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this function only; the calling test carries on after the call.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create wants a plain function pointer, so this lambda captures nothing and f travels
  // through the void pointer instead.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast drops const just to fit the void* parameter; the thread turns the pointer back into a
  // const function before calling it.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  // The join must come before the return: the thread uses f and whatever f captured by reference,
  // and those live in the caller's frame.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// 256 KiB over 10000 levels leaves about 26 bytes for each, too little for a function call per
// level. Parsing, writing and destroying these trees therefore cannot recurse once per level; the
// destruction counts too, because the trees are locals of the lambda and die on the small stack.
TEST(JsonReader, DeepTextsFitASmallStack) {
  const int depth = 10000;
  const std::string array = std::string(depth, '[') + std::string(depth, ']');
  std::string object;  // one level short: the record around it is the 10000th
  // Starts at 1 and so opens 9999 objects, matched by the depth - 1 closing braces below. The
  // record in the first Unmarshal adds the last level allowed.
  for (int i = 1; i < depth; ++i) object += R"({"a":)";
  object += "1" + std::string(depth - 1, '}');
  OnStackOf(256 * 1024, [&] {
    auto tree = tovra::ToInterface(array);
    ASSERT_TRUE(tree) << tree.error().Text();
    EXPECT_EQ(tovra::ToString(*tree), array);
    demo::Sample s;
    auto st = tovra::Unmarshal(R"({"any":)" + object + "}", s);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(tovra::ToString(s.any), object);
    // One level more is refused, with the same small stack.
    auto deeper = tovra::ToInterface("[" + array + "]");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().Text(), "invalid character '[' exceeded max depth");
    // The record, the extra "a" object and the 9999 levels of object make 10001, one more than
    // allowed.
    EXPECT_FALSE(tovra::Unmarshal(R"({"any":{"a":)" + object + "}}", s));
  });
}

TEST(JsonReader, StringsAreDecodedLeniently) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\u00e9\ud83d\ude00\/")", "a\xc3\xa9\xf0\x9f\x98\x80/"},
      {R"("\ud83d|\ude00|\ud83d\u0041")", "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd" "A"},  // lone surrogates
      {"\"a\xff\xc3\"", "a\xef\xbf\xbd\xef\xbf\xbd"},                               // invalid UTF-8
      {R"({"k":"x","k":"y"})", "y"},                                                        // the later key wins
  };
  for (const auto& [text, want] : cases) {
    auto tree = tovra::ToInterface(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error().Text();
    // The duplicate-key row gives an object and is read through its "k"; the other rows are plain
    // strings.
    EXPECT_EQ(tree->is_object() ? (*tree)["k"].get<std::string>() : tree->get<std::string>(), want) << text;
  }
}

TEST(JsonReader, BytesTravelAsBase64) {
  demo::Blob in{{0, 1, 2, 250, 251, 252, 253}};
  demo::Blob out;
  // ToString gives empty text on failure, which Unmarshal refuses, so this one check covers both
  // directions.
  ASSERT_TRUE(tovra::Unmarshal(tovra::ToString(in), out));
  EXPECT_EQ(out.data, in.data);
  auto st = tovra::Unmarshal(R"({"data":"AQ*D"})", out);
  ASSERT_FALSE(st);
  // The position counts from 0 within the base64 string, not within the JSON text: in AQ*D the
  // star is at 2.
  EXPECT_EQ(st.error().Text(), "illegal base64 data at input byte 2");
  // A last group that is not whole is reported where it starts.
  st = tovra::Unmarshal(R"({"data":"aGVsbG8"})", out);
  ASSERT_FALSE(st);
  // aGVsbG8 splits into aGVs and bG8. The second group has three characters and no padding, so the
  // position is 4, its first character.
  EXPECT_EQ(st.error().Text(), "illegal base64 data at input byte 4");
}

TEST(ConvertParam, TurnsAnyValueIntoARecord) {
  // The number is a double in an untyped value, with no source text to quote, so the message says
  // just "number".
  Value bad = Value::object({{"name", 5.0}});
  auto failed = tovra::ConvertParam<demo::Request>(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "json: cannot unmarshal number into field DDSWSRequestData.name of type string");

  // Keys without a field are ignored, and fields without a key keep their defaults.
  auto ok = tovra::ConvertParam<demo::Request>(Value::object({{"name", "a"}, {"extra", 1.0}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->taskOpt, "");
  EXPECT_EQ(ok->taskId, "");

  // Untyped whole numbers fit integer fields; records convert into maps and back.
  auto inner = tovra::ConvertParam<demo::Inner>(*tovra::ToInterface(R"({"N":3,"label":"l"})"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (demo::Inner{3, "l"}));
  auto map = tovra::ConvertParam<std::map<std::string, Value>>(demo::Inner{4, "m"});
  ASSERT_TRUE(map);
  // The int 4 arrives as a double, since untyped values hold their numbers that way after a
  // conversion.
  EXPECT_EQ((*map)["n"].get<double>(), 4.0);

  // Source and target are the same type, yet the call fails with the writer's error: the value has
  // to be encodable even when no change of type is needed.
  auto unencodable = tovra::ConvertParam<demo::Floats>(demo::Floats{0, kInf});
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().Text(), "json: unsupported value: +Inf");
}

// These helpers report a failure as an empty result and lose its reason; callers that need the
// message have to use Marshal.
TEST(JsonConversions, FailuresGiveEmptyResults) {
  EXPECT_EQ(tovra::ToString(demo::Floats{0, kInf}), "");
  EXPECT_TRUE(tovra::ToData(demo::Floats{0, kInf}).empty());
  EXPECT_EQ(tovra::ToPrintString(demo::Floats{0, kInf}), "");
  auto data = tovra::ToData(demo::Inner{1, "&"});
  EXPECT_EQ(std::string(data.begin(), data.end()), R"({"n":1,"label":"\u0026"})");
}

// Unlike ToInterface, ToValue keeps an int as an integer. The two trees still print alike, because
// a whole double is written without a fraction.
TEST(JsonConversions, ToValueKeepsNumbersAsWritten) {
  demo::Sample s;
  s.count = 3;
  s.ratio = 0.25;
  auto v = tovra::ToValue(s);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["count"].is_number_integer());
  EXPECT_EQ((*v)["ratio"].get<double>(), 0.25);
  EXPECT_TRUE((*v)["maybe"].is_null());
  EXPECT_EQ(tovra::ToString(*v), tovra::ToString(*tovra::ToInterface(tovra::ToString(s))));
  auto f = tovra::ToValue(demo::Floats{0.1f, 0});
  ASSERT_TRUE(f);
  // The float is carried over by its shortest decimal form, 0.1, and not by widening its bits,
  // which would give about 0.100000001.
  EXPECT_EQ((*f)["f"].get<double>(), 0.1);
  EXPECT_FALSE(tovra::ToValue(demo::Floats{0, kInf}));
}

}  // namespace
