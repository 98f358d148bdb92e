#include "tovra/loops.hpp"

#include "logger/log.hpp"

namespace tovra {

void LogLoopFailure(const std::string& failure) noexcept {
  try {
    logger::Log().Errorf(failure, CurrentExceptionText());
  } catch (...) {
    // Not even the line could be written; the loop goes on all the same.
  }
}

std::jthread StartThread(const ContextPtr& ctx, std::chrono::nanoseconds retry, const std::string& failure,
                         std::function<void(std::stop_token)> body) {
  for (;;) {
    try {
      return std::jthread(body);
    } catch (...) {
      LogLoopFailure(failure);
    }
    if (ctx->WaitFor(retry)) return {};
  }
}

}  // namespace tovra
