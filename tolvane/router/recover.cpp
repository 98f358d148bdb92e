/*
 * Wraps the next handler so that an exception is logged and returned as a failed Status, which
 * outer middlewares see like any other error.
 */
#include "router/recover.hpp"

#include <exception>

#include "logger/stacktrace.hpp"

namespace router {

MiddlewareFunc Recover(std::size_t stack_size) {
  return [stack_size](HandlerFunc next) -> HandlerFunc {
    return [stack_size, next = std::move(next)](Context& c) -> Status {
      std::string what;
      try {
        return next(c);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      std::string stack = logger::CurrentStack();
      // Cuts the stack text to stack_size bytes, keeping its beginning.
      if (stack.size() > stack_size) stack.resize(stack_size);
      c.Owner().Logger().Error("[PANIC RECOVER] " + what + " " + stack);
      return Fail(tovra::Error(what));
    };
  };
}

}  // namespace router
