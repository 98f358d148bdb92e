// Request and action logging around the route handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "router/server.hpp"
#include "tovra/error.hpp"

namespace middleware {

// Installs RequestLoggerMiddleware, then ActionLoggerMiddleware, behind those of router::Init.
void InitLoggerMiddleware(router::Server& server);

// After the rest of the chain (an error is answered at once, so the status is final) logs one
// line from the template `request_log_format`, read again for every request.
router::MiddlewareFunc RequestLoggerMiddleware();

// Logs "<route path> Action Start" and "<route path> Action End" at debug level around the rest.
router::MiddlewareFunc ActionLoggerMiddleware();

// Fills the tags of a template written between "${" and "}" with `value(tag)`. Fails on a "${"
// without its "}".
tovra::Result<std::string> FillTemplate(std::string_view tmpl,
                                        const std::function<std::string(std::string_view tag)>& value);

}  // namespace middleware
