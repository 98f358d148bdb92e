// Cross-origin resource sharing: marks answers for browsers and answers preflight requests.
#pragma once

#include <string>
#include <vector>

#include "router/server.hpp"

namespace router {

struct CORSConfig {
  std::vector<std::string> AllowOrigins;  // "*" allows every origin and is sent as it stands
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds a preflight answer may be cached; 0: not sent
};

// A preflight (OPTIONS) request is answered 204 here and goes no further down the chain.
MiddlewareFunc CORSWithConfig(CORSConfig config);

}  // namespace router
