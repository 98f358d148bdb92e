// One HTTP request with a time-out and an optional hook on its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace tovra {

// "x-ca-key" -> "X-Ca-Key": upper case at the start and after each "-", lower case elsewhere.
// A name holding a byte that no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// An outgoing request's header set: canonical names mapped to their values in order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)] = {std::move(value)}; }
  void Add(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)].push_back(std::move(value)); }
  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;
  const Map& Values() const { return values_; }

 private:
  Map values_;
};

// Called once with the request's headers before anything is sent; may add or replace them.
using HeaderHook = std::function<void(Header&)>;

// One answer of any status.
struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found": the code and its reason phrase
  std::vector<std::uint8_t> body;
};

// Sends one request and returns the answer whatever its status; only a request that cannot be
// made or a transport failure is an error. The arguments are those of RequestByte.
Result<HttpResponse> Request(const ContextPtr& ctx, std::string_view url, std::string_view method,
                             std::optional<std::span<const std::uint8_t>> content, std::chrono::nanoseconds timeout,
                             const HeaderHook& headerCallback, bool skipSSL);

// Sends one request and returns the body of a 200 answer. Any other status gives an error
// "<code> <reason> <body>" (for example "404 Not Found nope"). `content` absent sends no
// body; `timeout` bounds the whole exchange, body included (zero: no limit). With `skipSSL`
// server certificates are not verified and every call opens a connection of its own;
// otherwise certificates are verified and connections are reused by later calls (never by two
// at once). Once `ctx` is cancelled the call sends nothing more and ends at once with an error
// carrying the context's reason ("Post \"<url>\": context canceled"); a null `ctx` never
// cancels. Redirects are followed (at most 10) only to the request's own scheme, host and port:
// one to another server, or from https to http, is not followed and fails the call with its
// status ("Post \"<url>\": 307 Temporary Redirect"), so the headers and the body never go there.
Result<std::vector<std::uint8_t>> RequestByte(const ContextPtr& ctx, std::string_view url, std::string_view method,
                                              std::optional<std::span<const std::uint8_t>> content,
                                              std::chrono::nanoseconds timeout, const HeaderHook& headerCallback,
                                              bool skipSSL);

}  // namespace tovra
