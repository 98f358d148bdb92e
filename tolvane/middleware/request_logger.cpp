#include <stdexcept>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "middleware/middleware.hpp"

namespace middleware {

router::MiddlewareFunc RequestLoggerMiddleware() {
  return [](router::HandlerFunc next) -> router::HandlerFunc {
    return [next = std::move(next)](router::Context& c) -> router::Status {
      if (router::Status st = next(c); !st) c.HandleError(st.error());
      auto line = FillTemplate(config::Cfg()->Log.RequestLogFormat, [&](std::string_view tag) -> std::string {
        if (tag == "method") return c.Method();
        if (tag == "status") return std::to_string(c.StatusCode());
        if (tag == "remote_ip") return c.RealIP();
        if (tag == "uri") return c.RequestURI();
        return "";
      });
      // A template that cannot be filled is a fault of the set-up: the recovery middleware
      // reports it with its stack, after the answer.
      if (!line) throw std::runtime_error(line.error().Text());
      logger::Log().Infof(*line);
      return {};
    };
  };
}

}  // namespace middleware
