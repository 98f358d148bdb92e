// The agent's working directory, chosen on its command line.
#pragma once

#include <string>

namespace tovra {

// With a non-empty `path`: prints "before current work path: <dir>" on standard output, changes
// into `path` when it differs from that text (a failure is not reported), then prints "after
// current work path: <dir>". An empty `path` does nothing.
void ChangeWorkPath(const std::string& path);

}  // namespace tovra
