/*
 * Builds a middleware that compares the request's Origin with the configured list and sets the
 * answer's headers before the next handler runs, so that error answers made later carry them too.
 * Preflights end here with 204, and other requests go on down the chain whether or not their
 * origin matched.
 */
#include "router/cors.hpp"

namespace router {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

MiddlewareFunc CORSWithConfig(CORSConfig config) {
  return [config = std::move(config)](HandlerFunc next) -> HandlerFunc {
    return [config, next = std::move(next)](Context& c) -> Status {
      httplib::Response& res = c.Response();
      std::string origin = c.Request().get_header_value("Origin");
      bool preflight = c.Method() == "OPTIONS";
      res.set_header("Vary", "Origin");
      std::string allow_origin;
      // The first match wins: with "*" listed ahead of an exact origin, "*" is what gets sent.
      for (const std::string& o : config.AllowOrigins) {
        if (o == "*" || o == origin) {
          allow_origin = o;
          break;
        }
      }
      // Without a match the handler still runs; the answer just lacks the headers that let a
      // browser share it.
      if (origin.empty() || allow_origin.empty()) {
        if (!preflight) return next(c);
        return c.NoContent(204);
      }
      res.set_header("Access-Control-Allow-Origin", allow_origin);
      if (config.AllowCredentials) res.set_header("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!config.ExposeHeaders.empty()) res.set_header("Access-Control-Expose-Headers", Join(config.ExposeHeaders));
        return next(c);
      }
      // Added beside the Origin entry, since the preflight answer may also depend on these two
      // request headers.
      res.headers.emplace("Vary", "Access-Control-Request-Method");
      res.headers.emplace("Vary", "Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Methods", Join(config.AllowMethods));
      // With no configured list, the headers the browser asked for are echoed back.
      if (!config.AllowHeaders.empty()) {
        res.set_header("Access-Control-Allow-Headers", Join(config.AllowHeaders));
      } else if (std::string h = c.Request().get_header_value("Access-Control-Request-Headers"); !h.empty()) {
        res.set_header("Access-Control-Allow-Headers", h);
      }
      if (config.MaxAge > 0) res.set_header("Access-Control-Max-Age", std::to_string(config.MaxAge));
      return c.NoContent(204);
    };
  };
}

}  // namespace router
