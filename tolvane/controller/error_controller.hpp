// The server's error handler: every error answer is the JSON of an APIError.
#pragma once

#include <string>

#include "router/context.hpp"
#include "router/error.hpp"
#include "tovra/json.hpp"

namespace controller {

struct APIError {
  int Code = 0;
  std::string Message;
  static constexpr auto Fields() {
    using Self = APIError;
    return std::tuple{TOVRA_FIELD(Code, "code"), TOVRA_FIELD(Message, "message")};
  }
};

class ErrorController {
 public:
  // An HTTP error answers with its status and message, any other error 500 "Internal Server
  // Error"; nothing is answered when the answer was already made. Logs the error at debug level.
  void JSONError(const router::Error& err, router::Context& c) const;
};

}  // namespace controller
