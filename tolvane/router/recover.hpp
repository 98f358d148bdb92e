// Turns a handler's unexpected failure (an exception) into an ordinary error (answer 500), after
// printing it with the stack through the HTTP layer's logger.
#pragma once

#include <cstddef>

#include "router/server.hpp"

namespace router {

MiddlewareFunc Recover(std::size_t stack_size = 4096);

}  // namespace router
