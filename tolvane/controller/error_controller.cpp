/*
 * Answers a failed request with JSON and leaves the error's text to the debug log.
 */
#include "controller/error_controller.hpp"

#include "logger/log.hpp"

namespace controller {

void ErrorController::JSONError(const router::Error& err, router::Context& c) const {
  // Errors that are not HTTP keep these presets, so the client never sees their own text.
  int code = 500;
  std::string message = "Internal Server Error";
  if (err.IsHTTP()) {
    code = err.Code();
    message = err.Message();
  }
  if (!c.Committed()) {
    if (auto sent = c.JSON(code, APIError{code, message}); !sent) logger::Log().Errorf(sent.error().Text());
  }
  if (logger::Log().Enabled(logger::Level::Debug)) logger::Log().Debugf(err.Text());
}

}  // namespace controller
