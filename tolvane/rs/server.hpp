// The Raysense camera through its HTTP service: camera parameters at start, one GET per command.
#pragma once

#include <string>

#include "rs/harness.hpp"

namespace rs {

// Every request is bounded by httpTimeout and ends at once when the agent is cancelled.
class RSServer final : public RSHarness {
 public:
  explicit RSServer(tovra::ContextPtr ctx) : ctx(std::move(ctx)) {}

  // Sends the camera head's address and login to the service (when camera.raysense is set).
  void Run() override;
  void Stop() override {}
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

 private:
  tovra::ContextPtr ctx;  // the agent's: ends a request in flight
};

}  // namespace rs
