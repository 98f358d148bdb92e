// A peer program that the tests kill (SIGKILL) and start again: started up to its "READY" line,
// then read for the numbers of its lines "<prefix><number>" (requests taken, samples received).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quorrel_test {

// A new instance, serving once this returns.
inline std::unique_ptr<support::ChildProcess> StartPeer(const std::vector<std::string>& argv) {
  auto peer = std::make_unique<support::ChildProcess>(argv);
  if (!peer->WaitForLine([](const std::string& l) { return l == "READY"; },
                         std::chrono::seconds(20))) {
    ADD_FAILURE() << argv.front() << " did not start";
  }
  return peer;
}

inline std::optional<int> NumberAfter(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return std::stoi(line.substr(prefix.size()));
}

// Numbers the instance has reported so far, in order.
inline std::vector<int> NumbersAfter(const support::ChildProcess& peer, const std::string& prefix) {
  std::vector<int> numbers;
  for (const std::string& l : peer.Lines()) {
    if (auto n = NumberAfter(l, prefix)) numbers.push_back(*n);
  }
  return numbers;
}

// Waits until the instance has reported a number of at least `first`; returns as soon as it
// prints it.
inline bool WaitForNumberFrom(support::ChildProcess& peer, const std::string& prefix, int first,
                              std::chrono::milliseconds timeout) {
  for (int n : NumbersAfter(peer, prefix)) {
    if (n >= first) return true;
  }
  return peer.WaitForLine(
      [&](const std::string& l) {
        auto n = NumberAfter(l, prefix);
        return n && *n >= first;
      },
      timeout);
}

}  // namespace quorrel_test
