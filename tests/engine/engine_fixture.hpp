// The bridge loaded with the real libQuorrel for every test of one program, and engine_probe as a
// publisher in a process of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/loaded_engine.hpp"
#include "support/child_process.hpp"

namespace engine_test {

// engine_probe publishing numbered messages on `topics` once each has a subscriber; stopped
// when the object goes.
class ProbePublisher {
 public:
  ProbePublisher(std::uint32_t domain, const std::vector<std::string>& topics)
      : child_(Argv(domain, topics)) {}
  ~ProbePublisher() {
    child_.CloseStdin();
    child_.Wait(20s);
  }

  bool WaitMatched() {
    return child_.WaitForLine([](const std::string& line) { return line == "matched"; }, 30s);
  }

 private:
  static std::vector<std::string> Argv(std::uint32_t domain, const std::vector<std::string>& topics) {
    std::vector<std::string> argv{ENGINE_PROBE_PATH, "publish", std::to_string(domain)};
    argv.insert(argv.end(), topics.begin(), topics.end());
    return argv;
  }

  support::ChildProcess child_;
};

}  // namespace engine_test
