/*
 * Hands results from the reader thread to the main thread through two optional slots under one
 * mutex. An offer fills an empty slot and wakes the waiter; WaitUntil empties the slot it returns,
 * which can then be filled again.
 */
#include "snapwick/replies.hpp"

#include <cstdint>

namespace snapwick {

bool Replies::OfferResponse(Response response) {
  std::lock_guard lock(mu_);
  if (respCh_) return false;
  respCh_ = std::move(response);
  changed_.notify_all();
  return true;
}

bool Replies::OfferError(tovra::Error error) {
  std::lock_guard lock(mu_);
  if (errCh_) return false;
  errCh_ = std::move(error);
  changed_.notify_all();
  return true;
}

std::variant<std::monostate, Response, tovra::Error> Replies::WaitUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so an item offered earlier isn't missed.
  changed_.wait_until(lock, deadline, [&] { return respCh_ || errCh_; });
  if (respCh_) return *std::exchange(respCh_, std::nullopt);
  if (errCh_) return *std::exchange(errCh_, std::nullopt);
  return std::monostate{};
}

std::chrono::steady_clock::time_point After(std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared unsigned, before the cast: the largest 64-bit value would turn into -1 ms, a deadline
  // already past.
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace snapwick
