// Refuses a request body over the limit with 413; the body of a routed request within it is read
// here, that of a request no route takes is left unread.
#pragma once

#include <cstdint>

#include "router/server.hpp"

namespace router {

MiddlewareFunc BodyLimit(std::uint64_t limit_bytes);

}  // namespace router
