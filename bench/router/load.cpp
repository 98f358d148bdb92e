/*
 * Runs wrk as a child process through the shell and turns its text report into a Run. All output
 * is collected first, then the exit status is checked, and only then are the lines searched for
 * figures.
 */
#include "load.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace bench {

std::optional<Run> RunWrk(int port, const std::string& path, const Load& load, int seconds) {
  // A wrk thread keeps several connections busy; the time-out bounds a wrk that hangs.
  const int threads = std::min(load.connections, 4);
  std::ostringstream command;
  // With `seconds` = 2, timeout ends wrk after 32 s and kills it 5 s later if it is still there;
  // its non-zero status then makes the run count as failed.
  command << "timeout -k 5 " << seconds + 30 << " wrk -t" << threads << " -c" << load.connections << " -d"
          << seconds << "s --timeout 5s" << (load.close ? " -H 'Connection: close'" : "") << " http://127.0.0.1:"
          << port << path << " 2>&1";
  FILE* p = ::popen(command.str().c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_router: %s: %s\n", command.str().c_str(), output.c_str());
    return std::nullopt;
  }
  Run run;
  bool reported = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" requests in ") != std::string::npos) {
      // strtol skips the leading blanks and stops at the first non-digit, so "  5120 requests in
      // 2.00s" gives 5120.
      run.requests = std::strtol(line.c_str(), nullptr, 10);
    } else if (auto at = line.find("Requests/sec:"); at != std::string::npos) {
      // 13 is the length of "Requests/sec:".
      run.requests_per_second = std::strtod(line.c_str() + at + 13, nullptr);
      reported = true;
    } else if (line.find("Socket errors:") != std::string::npos || line.find("Non-2xx") != std::string::npos) {
      run.errors += line;
    }
  }
  if (!reported) return std::nullopt;
  return run;
}

}  // namespace bench
