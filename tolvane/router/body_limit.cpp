#include "router/body_limit.hpp"

namespace router {

MiddlewareFunc BodyLimit(std::uint64_t limit_bytes) {
  return [limit_bytes](HandlerFunc next) -> HandlerFunc {
    return [limit_bytes, next = std::move(next)](Context& c) -> Status {
      if (c.ContentLength().value_or(0) > limit_bytes) return Fail(Error::HTTP(413));
      // Chunked bodies carry no length: counted while read.
      if (c.Routed()) {
        if (Status read = c.ReadBody(limit_bytes); !read) return read;
      }
      return next(c);
    };
  };
}

}  // namespace router
