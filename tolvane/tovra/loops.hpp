// Helpers of the agent's long-lived loops, which one thrown error (no descriptor, thread or
// memory left) must never end for good.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/queue.hpp"

namespace tovra {

// Logs at error level `failure` (one %s: the text) for the exception being handled.
void LogLoopFailure(const std::string& failure) noexcept;

// Hands every item of `queue` to `take` until the queue is closed or `stop` is requested. A
// take that throws is logged with `failure` and the next item is taken.
template <class T, class F>
void TakeEach(BoundedQueue<T>& queue, std::stop_token stop, const std::string& failure, F&& take) {
  while (auto item = queue.Pop(stop)) {
    try {
      take(std::move(*item));
    } catch (...) {
      LogLoopFailure(failure);
    }
  }
}

// Starts `body` on a thread of its own. While no thread can be made it logs `failure` and tries
// again every `retry` on the calling task; an empty thread once `ctx` is done first.
std::jthread StartThread(const ContextPtr& ctx, std::chrono::nanoseconds retry, const std::string& failure,
                         std::function<void(std::stop_token)> body);

}  // namespace tovra
