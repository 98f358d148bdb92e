/*
 * Turns each request into a pair of debug lines around the rest of the chain, and answers a
 * returned error on the spot.
 */
#include "logger/log.hpp"
#include "middleware/middleware.hpp"

namespace middleware {

router::MiddlewareFunc ActionLoggerMiddleware() {
  return [](router::HandlerFunc next) -> router::HandlerFunc {
    return [next = std::move(next)](router::Context& c) -> router::Status {
      // The texts are built only while debug lines are written.
      logger::Printf& log = logger::Log();
      if (log.Enabled(logger::Level::Debug)) log.Debugf(c.Path() + " Action Start");
      // The error ends here: the End line still follows it, and the caller gets success.
      if (router::Status st = next(c); !st) c.HandleError(st.error());
      if (log.Enabled(logger::Level::Debug)) log.Debugf(c.Path() + " Action End");
      return {};
    };
  };
}

void InitLoggerMiddleware(router::Server& server) {
  server.Use(RequestLoggerMiddleware());
  server.Use(ActionLoggerMiddleware());
}

}  // namespace middleware
