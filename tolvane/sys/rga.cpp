/*
 * Fetches the RGA load text from debugfs through a shell and parses it line by line into
 * schedulers and processes. A scheduler's heading and its load may stand on different lines, so
 * the parser carries the heading forward until a load completes the record.
 */
#include <re2/re2.h>

#include <charconv>

#include "sys/sys.hpp"
#include "tovra/exec.hpp"
#include "tovra/format.hpp"

namespace sys {
namespace {

// The digits as a number; 0 when they do not convert.
std::int64_t Number(const std::string& digits) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

}  // namespace

tovra::Result<Result> GetRgaInfo() {
  auto out = tovra::RunBash("cat /sys/kernel/debug/rkrga/load");
  if (!out) return tovra::Fail(out.error());
  return parseRgaLoad(*out);
}

Result parseRgaLoad(std::string_view text) {
  static const RE2 scheduler(R"(scheduler\[(\d+)\]:\s*(\w+))");
  static const RE2 load(R"(load\s*=\s*(\d+)%)");
  static const RE2 process(R"(process\s*\d+:\s*pid\s*=\s*(\d+),\s*name:\s*(.*))");
  Result result;
  std::int64_t index = 0;
  std::string name;
  std::size_t start = 0;
  // A last line without a newline is still read: end becomes text.size(), and start then passes
  // it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = tovra::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Each on its own: one line may hold several.
    std::string a, b;
    if (RE2::PartialMatch(line, scheduler, &a, &b)) {
      index = Number(a);
      name = b;
    }
    // "scheduler[1]: rga3" followed by "load = 12%" gives {1, "rga3", 12}. The heading is then
    // cleared, so a further load without one gets index 0 and an empty name instead of the
    // previous scheduler's.
    if (RE2::PartialMatch(line, load, &a)) {
      if (!result.Schedulers) result.Schedulers.emplace();
      result.Schedulers->push_back({index, name, Number(a)});
      index = 0;
      name.clear();
    }
    if (RE2::PartialMatch(line, process, &a, &b)) {
      if (!result.Processes) result.Processes.emplace();
      result.Processes->push_back({Number(a), b});
    }
  }
  return result;
}

}  // namespace sys
