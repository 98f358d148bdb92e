// Refuses a request body over the limit with 413; a body within it is read here.
#pragma once

#include <cstdint>

#include "router/server.hpp"

namespace router {

MiddlewareFunc BodyLimit(std::uint64_t limit_bytes);

}  // namespace router
