// The build's own version texts, fixed when the program is built.
#pragma once

#include <string_view>

namespace version {

extern const std::string_view Tag;
extern const std::string_view Commit;
extern const std::string_view BuildTime;

}  // namespace version
