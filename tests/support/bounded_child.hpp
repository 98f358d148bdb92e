// Runs the current test again in a child process of the test program, bounded in memory and
// time: a regression that reads without end or waits for good then fails the test with a
// message, instead of taking the machine's memory or running into ctest's time-out.
#pragma once

#include <chrono>
#include <cstddef>

namespace support {

struct ChildBounds {
  // Outside the sanitizers a limit on the child's data (heap and private mappings); their
  // runtimes reserve far more address space than that, so there the runtime's own limits.
  std::size_t memoryBytes = std::size_t{768} << 20;
  std::chrono::seconds time{25};
};

// First thing in a test body: `if (support::RanInBoundedChild()) return;`. In the test program
// as started it runs the test in the child, fails the test when the child fails, ends by a
// signal, outlives `time` (it is killed then) or never reached the test, and returns true. In
// the child it returns false and the test goes on there.
bool RanInBoundedChild(const ChildBounds& bounds = {});

}  // namespace support
