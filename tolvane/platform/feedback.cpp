/*
 * Builds the upload pool and publishes it in a shared slot that GetFeedback reads; a later
 * NewFeedback replaces the slot's pointer, while holders of the earlier one keep it.
 */
#include "platform/feedback.hpp"

#include "tovra/shared.hpp"

namespace platform {
namespace {

constexpr int kMaxWorkers = 1;
constexpr int kMaxWaiting = 20;

tovra::SharedSlot<Feedback> feedback;

}  // namespace

std::shared_ptr<Feedback> NewFeedback(std::chrono::nanoseconds tick) {
  auto made = std::make_shared<Feedback>(tovra::Pool::NewPool(kMaxWorkers, kMaxWaiting, tick));
  feedback.store(made);
  return made;
}

std::shared_ptr<Feedback> GetFeedback() { return feedback.load(); }

}  // namespace platform
