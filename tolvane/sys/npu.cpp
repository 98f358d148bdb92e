/*
 * Fetches the NPU load text from debugfs through a shell, then collects its "Core0: 12%" pieces
 * into a map from core name to percent. The parser needs only the text, so it can run apart from
 * the command.
 */
#include <re2/re2.h>

#include <charconv>

#include "sys/sys.hpp"
#include "tovra/exec.hpp"
#include "tovra/format.hpp"

namespace sys {

tovra::Result<NpuLoad> GetNpuInfo() {
  auto out = tovra::RunBash("cat /sys/kernel/debug/rknpu/load");
  if (!out) return tovra::Fail(out.error());
  return parseDynamicNpuLoad(*out);
}

tovra::Result<NpuLoad> parseDynamicNpuLoad(std::string_view text) {
  static const RE2 core(R"(Core(\d+):\s+(\d+)%)");
  NpuLoad load;
  bool matched = false;
  re2::StringPiece input(text.data(), text.size());
  std::string number, digits;
  // FindAndConsume moves input past each match, so "Core0: 12%, Core1: 7%" on one line gives two
  // entries.
  while (RE2::FindAndConsume(&input, core, &number, &digits)) {
    matched = true;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      std::string why = tovra::Sprintf("parsing %q: value out of range", digits);
      return tovra::Fail(tovra::Sprintf("Core%s的负载数值[%s]转换为整数失败：%v", number, digits, why));
    }
    load["Core" + number] = value;  // a later line for the same core wins
  }
  if (!matched) return tovra::Fail("未匹配到任何NPU Core负载数据");
  return load;
}

}  // namespace sys
