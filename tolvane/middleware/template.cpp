/*
 * Expands a template in one pass from left to right, alternating between literal text, which is
 * copied, and tags, whose text the callback supplies.
 */
#include "middleware/middleware.hpp"
#include "tovra/format.hpp"

namespace middleware {

tovra::Result<std::string> FillTemplate(std::string_view tmpl,
                                        const std::function<std::string(std::string_view tag)>& value) {
  std::string out;
  std::string_view rest = tmpl;
  while (true) {
    auto open = rest.find("${");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    std::string_view after = rest.substr(open + 2);
    auto close = after.find('}');
    if (close == std::string_view::npos) {
      return tovra::Fail(tovra::Sprintf("cannot find end tag=%q in the template=%q starting from %q", "}",
                                        std::string(tmpl), std::string(after)));
    }
    out += value(after.substr(0, close));
    // Inserted values are not scanned again. For "a${x}b", out gains "a" and value("x"), then rest
    // is "b".
    rest = after.substr(close + 1);
  }
}

}  // namespace middleware
