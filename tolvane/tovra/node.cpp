#include "tovra/node.hpp"

#include <string>

namespace tovra {

Result<std::unique_ptr<Node>> NewNode(std::int64_t node, SteadyNow now) {
  std::unique_ptr<Node> n(new Node());
  n->node = node;
  n->nodeMax = (std::int64_t{1} << NodeBits) - 1;
  n->stepMask = (std::int64_t{1} << StepBits) - 1;
  n->timeShift = static_cast<std::uint8_t>(NodeBits + StepBits);
  n->nodeShift = static_cast<std::uint8_t>(StepBits);
  if (node < 0 || node > n->nodeMax) {
    return Fail("Node number must be between 0 and " + std::to_string(n->nodeMax));
  }
  n->now_ = std::move(now);
  // Epoch on the monotonic clock: now, moved back by the wall-clock distance to Epoch.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(Epoch);
  n->epoch = n->now_() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_epoch);
  return n;
}

ID Node::Generate() {
  std::lock_guard lock(mu);
  auto ticks = [this] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - epoch).count() / 10'000'000;
  };
  std::int64_t current = ticks();
  if (current == time) {
    step = (step + 1) & stepMask;
    if (step == 0) {
      // The tick is used up: wait for the next one, holding the lock so ids stay ordered.
      while (current <= time) current = ticks();
    }
  } else {
    step = 0;
  }
  time = current;
  return (current << timeShift) | (node << nodeShift) | step;
}

}  // namespace tovra
