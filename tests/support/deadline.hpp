// Waits on work under test that, broken, would wait for good: a failure with its message within
// the deadline instead of a test that sits until ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <source_location>
#include <string>

namespace support {

// Ends the test program at once (status 1) with `what` reported as its failure. For work under
// test that has not ended and that nothing can end: the future of std::async would wait for it
// when it goes, and objects the work still uses would go before it.
[[noreturn]] void EndTestProgram(const std::string& what,
                                 std::source_location where = std::source_location::current());

// True when `work` is ready within `deadline`. Otherwise the test fails with `what`, `release`
// (when given) is called to end the work (cancelling its context, opening the pipe it waits on)
// and the work gets a few seconds more; work that still runs then ends the test program.
template <class T>
bool EndsWithin(std::future<T>& work, std::chrono::milliseconds deadline, const std::string& what,
                const std::function<void()>& release = {},
                std::source_location where = std::source_location::current()) {
  if (work.wait_for(deadline) == std::future_status::ready) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what;
  if (release) {
    release();
    if (work.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return false;
  }
  EndTestProgram("the work did not end and nothing else would end it", where);
}

}  // namespace support
