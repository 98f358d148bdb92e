// Time-ordered 64-bit ids: 10 ms ticks since Epoch, then the node number, then a sequence
// that counts within the tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tovra/error.hpp"

namespace tovra {

// Unix milliseconds of 2017-06-28 01:10:00 UTC.
inline constexpr std::int64_t Epoch = 1498612200000;
inline constexpr std::int64_t NodeBits = 6;
inline constexpr std::int64_t StepBits = 8;

using ID = std::int64_t;

// The monotonic clock a node reads; tests hand in their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class Node {
 public:
  // The next id; at most 2^StepBits per tick, a caller beyond that waits for the next tick.
  ID Generate();

 private:
  friend Result<std::unique_ptr<Node>> NewNode(std::int64_t node, SteadyNow now);
  Node() = default;

  std::mutex mu;
  std::chrono::steady_clock::time_point epoch;
  std::int64_t time = 0;
  std::int64_t node = 0;
  std::int64_t step = 0;
  std::int64_t nodeMax = 0;
  std::int64_t stepMask = 0;
  std::uint8_t timeShift = 0;
  std::uint8_t nodeShift = 0;
  SteadyNow now_;
};

// A node for `node` (0 to 2^NodeBits - 1). It measures time since Epoch on the monotonic clock,
// so a change of the system clock does not move its ids.
Result<std::unique_ptr<Node>> NewNode(std::int64_t node, SteadyNow now = &std::chrono::steady_clock::now);

}  // namespace tovra
