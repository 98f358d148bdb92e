/*
 * Turns a log entry into one line of text, either a JSON object or console columns joined by a
 * separator. NewEncoder picks the encoder by name; both take the level, time and caller text from
 * the same helpers and leave out an element whose configured key is empty. Times pass through
 * TimeText, which either prints a number or lets FormatLayout walk a reference-time layout. Only
 * the JSON form escapes its strings, through Quote. An encoder keeps its own copy of the
 * configuration, and encoding does not change it.
 */
#include "logger/encoder.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace logger {
namespace {

using Clock = std::chrono::system_clock;

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; Quote calls this only with at least
  // one byte left.
  const unsigned char c = b(0);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. A stray continuation byte such as 0x80 matches none and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;                         // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;         // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;        // surrogate
  // Four bytes starting below F0 90 are overlong, and those from F4 90 on lie above U+10FFFF.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

// Fixed notation keeps exponents out of the log: 1700000000.5 stays "1700000000.5". A value that
// does not fit the buffer becomes "0".
std::string Number(double v) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : "0";
}

struct Parts {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Parts Local(Clock::time_point t) {
  Parts p;
  const auto since = t.time_since_epoch();
  // Rounding down instead of towards zero keeps `nanos` non-negative before the epoch: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  p.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  return p;
}

// The sign is not counted in the width, so Pad(-5, 2) gives "-05". Longer numbers are never cut.
std::string Pad(long v, int width, char fill = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), fill);
  return v < 0 ? "-" + s : s;
}

// Works on the absolute offset and puts the sign in front. 19800 seconds with `colon` gives 5
// hours and 330 % 60 = 30 minutes, "+05:30"; `z` matters only for offset 0.
std::string Zone(long offset, bool z, bool colon, bool seconds, bool hours_only) {
  if (z && offset == 0) return "Z";
  std::string out = offset < 0 ? "-" : "+";
  long a = offset < 0 ? -offset : offset;
  out += Pad(a / 3600, 2);
  if (hours_only) return out;
  if (colon) out += ":";
  out += Pad(a / 60 % 60, 2);
  if (seconds) {
    if (colon) out += ":";
    out += Pad(a % 60, 2);
  }
  return out;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Cuts the signature at its first parenthesis, then drops everything up to the last blank, which
// removes the return type: "void app::Run(int)" becomes "app::Run".
std::string FunctionName(const std::source_location& where) {
  std::string_view f = where.function_name();
  if (auto paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
  if (auto blank = f.rfind(' '); blank != std::string_view::npos) f = f.substr(blank + 1);
  return std::string(f);
}

class JsonEncoder final : public Encoder {
 public:
  explicit JsonEncoder(EncoderConfig c) : c_(std::move(c)) {}
  std::string Encode(const Entry& e) const override {
    std::string line = "{";
    auto add = [&](const std::string& key, const std::string& value) {
      // A size above 1 means an element already follows the opening brace, so whichever element
      // comes first gets no comma.
      if (line.size() > 1) line += ',';
      line += Quote(key);
      line += ':';
      line += value;
    };
    if (!c_.LevelKey.empty()) add(c_.LevelKey, Quote(LevelText(e.level, c_.LevelEncoder)));
    if (!c_.TimeKey.empty()) {
      bool quoted = false;
      std::string t = TimeText(e.time, c_, quoted);
      // Numeric time forms go in bare, so that they stay JSON numbers.
      add(c_.TimeKey, quoted ? Quote(t) : t);
    }
    if (e.caller != nullptr) {
      if (!c_.CallerKey.empty()) add(c_.CallerKey, Quote(CallerText(*e.caller, c_.CallerEncoder)));
      if (!c_.FunctionKey.empty()) add(c_.FunctionKey, Quote(FunctionName(*e.caller)));
    }
    if (!c_.MessageKey.empty()) add(c_.MessageKey, Quote(e.message));
    if (!e.stack.empty() && !c_.StacktraceKey.empty()) add(c_.StacktraceKey, Quote(e.stack));
    line += '}';
    // SkipLineEnding wins over LineEnding, and an empty LineEnding means a newline.
    if (!c_.SkipLineEnding) line += c_.LineEnding.empty() ? "\n" : c_.LineEnding;
    return line;
  }

 private:
  EncoderConfig c_;
};

// The configured keys act only as switches here: an empty one drops its column, and the names
// themselves are not printed.
class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(EncoderConfig c) : c_(std::move(c)) {
    if (c_.ConsoleSeparator.empty()) c_.ConsoleSeparator = "\t";
  }
  std::string Encode(const Entry& e) const override {
    std::string line;
    // A flag rather than line.empty(), so that an empty first column still gets a separator after
    // it.
    bool first = true;
    auto add = [&](const std::string& value) {
      if (!first) line += c_.ConsoleSeparator;
      first = false;
      line += value;
    };
    if (!c_.TimeKey.empty()) {
      bool quoted = false;
      add(TimeText(e.time, c_, quoted));
    }
    if (!c_.LevelKey.empty()) add(LevelText(e.level, c_.LevelEncoder));
    if (e.caller != nullptr) {
      if (!c_.CallerKey.empty()) add(CallerText(*e.caller, c_.CallerEncoder));
      if (!c_.FunctionKey.empty()) add(FunctionName(*e.caller));
    }
    if (!c_.MessageKey.empty()) add(std::string(e.message));
    // The stack trace starts on a line of its own instead of becoming another column.
    if (!e.stack.empty() && !c_.StacktraceKey.empty()) {
      line += '\n';
      line += e.stack;
    }
    if (!c_.SkipLineEnding) line += c_.LineEnding.empty() ? "\n" : c_.LineEnding;
    return line;
  }

 private:
  EncoderConfig c_;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(s.substr(i));
      if (n == 0) {
        // Only one byte is consumed, so scanning resumes right behind it and valid text that
        // follows survives. The bytes E4 B8 before an "a" give two replacements and then the "a".
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string LevelText(FileLevel level, const std::string& form) {
  static const char* const lower[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  static const char* const upper[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};
  static const int colors[] = {35, 34, 33, 31, 31, 31, 31};
  // Levels start at Debug = -1, so adding one gives the table index: Debug 0, Fatal 6. A new level
  // needs an entry in all three tables, in the enum's order.
  const int i = static_cast<int>(level) + 1;
  auto paint = [&](const char* text) { return "\x1b[" + std::to_string(colors[i]) + "m" + text + "\x1b[0m"; };
  if (form == "capital") return upper[i];
  if (form == "capitalColor") return paint(upper[i]);
  if (form == "color") return paint(lower[i]);
  // An empty or unknown form ends up here as plain lower case.
  return lower[i];
}

std::string TimeText(Clock::time_point t, const EncoderConfig& c, bool& quoted) {
  quoted = true;
  // A layout takes precedence over a named encoder.
  if (!c.TimeLayout.empty()) return FormatLayout(t, c.TimeLayout);
  const std::string& f = c.TimeEncoder;
  if (f == "rfc3339nano" || f == "RFC3339Nano") return FormatLayout(t, "2006-01-02T15:04:05.999999999Z07:00");
  if (f == "rfc3339" || f == "RFC3339") return FormatLayout(t, "2006-01-02T15:04:05Z07:00");
  if (f == "iso8601" || f == "ISO8601") return FormatLayout(t, "2006-01-02T15:04:05.000Z0700");
  quoted = false;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A double cannot hold a present-day nanosecond count exactly, so the millisecond and second
  // forms round their last digits; "nanos" prints the exact integer. Any other name falls through
  // to seconds.
  if (f == "millis") return Number(static_cast<double>(nanos) / 1e6);
  if (f == "nanos") return std::to_string(nanos);
  return Number(static_cast<double>(nanos) / 1e9);
}

std::string CallerText(const std::source_location& where, const std::string& form) {
  std::string_view file = where.file_name();
  if (form != "full") {
    auto last = file.rfind('/');
    // Keeps the last folder and the file: "/src/app/main.cpp" becomes "app/main.cpp". A path with
    // fewer than two slashes stays whole.
    if (last != std::string_view::npos && last > 0) {
      auto before = file.rfind('/', last - 1);
      if (before != std::string_view::npos) file = file.substr(before + 1);
    }
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

std::string FormatLayout(Clock::time_point t, std::string_view layout) {
  const Parts p = Local(t);
  const std::tm& tm = p.tm;
  std::string out;
  auto starts = [&](std::size_t i, std::string_view token) { return layout.substr(i).starts_with(token); };
  // Longest tokens first where one is the start of another.
  struct Token {
    std::string_view text;
    std::string value;
  };
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  // The first match wins, so order matters: with "Jan" ahead of "January", the rest "uary" would
  // be copied into the output. The values are computed on every call, whether or not the layout
  // uses them.
  const Token tokens[] = {
      {"January", kMonths[tm.tm_mon]},
      {"Jan", std::string(kMonths[tm.tm_mon]).substr(0, 3)},
      {"Monday", kDays[tm.tm_wday]},
      {"Mon", std::string(kDays[tm.tm_wday]).substr(0, 3)},
      {"MST", tm.tm_zone != nullptr ? tm.tm_zone : ""},
      {"2006", Pad(tm.tm_year + 1900, 4)},
      {"-07:00:00", Zone(p.offset, false, true, true, false)},
      {"-070000", Zone(p.offset, false, false, true, false)},
      {"-07:00", Zone(p.offset, false, true, false, false)},
      {"-0700", Zone(p.offset, false, false, false, false)},
      {"-07", Zone(p.offset, false, false, false, true)},
      {"Z07:00:00", Zone(p.offset, true, true, true, false)},
      {"Z070000", Zone(p.offset, true, false, true, false)},
      {"Z07:00", Zone(p.offset, true, true, false, false)},
      {"Z0700", Zone(p.offset, true, false, false, false)},
      {"Z07", Zone(p.offset, true, false, false, true)},
      {"002", Pad(tm.tm_yday + 1, 3)},
      {"01", Pad(tm.tm_mon + 1, 2)},
      {"02", Pad(tm.tm_mday, 2)},
      {"03", Pad(hour12, 2)},
      {"04", Pad(tm.tm_min, 2)},
      {"05", Pad(tm.tm_sec, 2)},
      {"06", Pad(tm.tm_year % 100, 2)},
      {"15", Pad(tm.tm_hour, 2)},
      {"_2", Pad(tm.tm_mday, 2, ' ')},
      {"PM", tm.tm_hour >= 12 ? "PM" : "AM"},
      {"pm", tm.tm_hour >= 12 ? "pm" : "am"},
      {"1", std::to_string(tm.tm_mon + 1)},
      {"2", std::to_string(tm.tm_mday)},
      {"3", std::to_string(hour12)},
      {"4", std::to_string(tm.tm_min)},
      {"5", std::to_string(tm.tm_sec)},
  };
  for (std::size_t i = 0; i < layout.size();) {
    // Fractional seconds: "." or "," then a run of 0s (fixed) or 9s (trailing zeros dropped).
    if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      const char digit = layout[i + 1];
      std::size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      // A further digit behind the run means it is no fraction. In "2006.01.02" the point before
      // "01" is copied as it stands, and "01" is then matched as the month.
      if (j == layout.size() || layout[j] < '0' || layout[j] > '9') {
        const std::size_t n = std::min<std::size_t>(j - i - 1, 9);
        // Padding to nine digits first puts the leading zeros in place, and the cut truncates
        // without rounding: 7 ms is "007000000", so ".000" gives ".007". Runs longer than nine
        // digits yield nine.
        std::string frac = Pad(p.nanos, 9).substr(0, n);
        if (digit == '9') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // On a whole second nothing is left of the digits, and the point goes as well.
          if (!frac.empty()) out += layout[i] + frac;
        } else {
          out += layout[i] + frac;
        }
        i = j;
        continue;
      }
    }
    bool matched = false;
    for (const Token& token : tokens) {
      if (starts(i, token.text)) {
        out += token.value;
        i += token.text.size();
        matched = true;
        break;
      }
    }
    // Copies one byte, so the loop always advances. Tokens are plain ASCII, so multi-byte
    // characters in a layout come through intact.
    if (!matched) out += layout[i++];
  }
  return out;
}

// The name must match exactly; "JSON" or an empty string is refused.
tovra::Result<std::unique_ptr<Encoder>> NewEncoder(const std::string& encoding, const EncoderConfig& config) {
  if (encoding == "json") return std::make_unique<JsonEncoder>(config);
  if (encoding == "console") return std::make_unique<ConsoleEncoder>(config);
  return tovra::Fail("Failed to set encoder");
}

}  // namespace logger
