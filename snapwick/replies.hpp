// respCh and errCh: one place each between the response reader and the main task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace snapwick {

// A received response object.
using Response = std::map<std::string, tovra::Value>;

class Replies {
 public:
  // Never wait; false (and the item dropped) when the place is taken.
  bool OfferResponse(Response response);
  bool OfferError(tovra::Error error);

  // The first item by `deadline`; a response before an error when both are there. Empty at the
  // deadline with neither.
  std::variant<std::monostate, Response, tovra::Error> WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Response> respCh_;
  std::optional<tovra::Error> errCh_;
};

// Now plus `ms`, or the clock's last point when that lies beyond it.
std::chrono::steady_clock::time_point After(std::uint64_t ms);

}  // namespace snapwick
