/*
 * Takes the version constants' values from macros the build must define.
 */
#include "version/version.hpp"

namespace version {

const std::string_view Tag = TOLVANE_VERSION;
const std::string_view Commit = TOLVANE_COMMIT;
const std::string_view BuildTime = TOLVANE_BUILD_TIME;

}  // namespace version
