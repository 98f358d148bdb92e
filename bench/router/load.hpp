// One load run from wrk against a server on 127.0.0.1.
#pragma once

#include <optional>
#include <string>

namespace bench {

struct Load {
  std::string name;  // as printed
  int connections = 1;
  bool close = false;  // every request asks for "Connection: close"
};

struct Run {
  double requests_per_second = 0;
  long requests = 0;
  std::string errors;  // wrk's lines on socket errors and other statuses than 2xx/3xx; empty: none
};

// Loads http://127.0.0.1:`port``path` for `seconds`; nothing when wrk did not run or report.
std::optional<Run> RunWrk(int port, const std::string& path, const Load& load, int seconds);

}  // namespace bench
