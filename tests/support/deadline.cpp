#include "support/deadline.hpp"

#include <cstdio>
#include <cstdlib>

namespace support {

void EndTestProgram(const std::string& what, std::source_location where) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what << "; the test program ends here";
  // The failures are printed as they happen; _Exit runs no destructors that would wait.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace support
