#include "logger/log.hpp"
#include "middleware/middleware.hpp"

namespace middleware {

router::MiddlewareFunc ActionLoggerMiddleware() {
  return [](router::HandlerFunc next) -> router::HandlerFunc {
    return [next = std::move(next)](router::Context& c) -> router::Status {
      logger::Log().Debugf(c.Path() + " Action Start");
      if (router::Status st = next(c); !st) c.HandleError(st.error());
      logger::Log().Debugf(c.Path() + " Action End");
      return {};
    };
  };
}

void InitLoggerMiddleware(router::Server& server) {
  server.Use(RequestLoggerMiddleware());
  server.Use(ActionLoggerMiddleware());
}

}  // namespace middleware
