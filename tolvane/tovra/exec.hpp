// Running a program to completion under a deadline and collecting its standard output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.hpp"

namespace tovra {

// Runs `name` (looked up in PATH when it holds no slash) with `arg`, standard input empty and
// standard error discarded, and returns its standard output. A start failure, a non-zero exit
// ("exit status 1") and a kill at the deadline ("signal: killed") are errors. The child and
// everything it started are killed once `timeout` has passed. A run that ended well but only
// after the deadline prints "Command timed out" and gives "context deadline exceeded".
Result<std::string> ExecCmd(std::chrono::nanoseconds timeout, const std::string& name,
                            const std::vector<std::string>& arg);

// `c` run by "bash -c" with a 10 s deadline.
Result<std::string> RunBash(std::string_view c);

}  // namespace tovra
