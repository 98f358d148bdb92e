// The link to the robot's local GB28181 gateway, which gets the platform's pan-tilt-zoom
// commands when start-up routes them here.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"
#include "ws/client.hpp"

namespace gb {

class GBServer : public server::IMessage {
 public:
  explicit GBServer(tovra::ContextPtr ctx);
  // Ends the listener tasks and closes the link.
  ~GBServer() override;
  GBServer(const GBServer&) = delete;
  GBServer& operator=(const GBServer&) = delete;

  // Opens the link unless it is switched off, and starts its listener and notice tasks.
  // Only once.
  void Run();

  // Writes {"messageType":topic,"data":msg} to the gateway; the link's error while it is down.
  // Without a link (switched off) nothing is sent and there is no error.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

  // Closes the link.
  void Stop();

 private:
  std::shared_ptr<ws::Client> client_;  // null while the link is switched off
  const tovra::ContextPtr ctx_;
  const tovra::ContextPtr tasks_ctx_;  // the agent's context, or the destructor
  std::jthread listener_;
  std::jthread notices_;
};

std::shared_ptr<GBServer> NewGBServer(tovra::ContextPtr ctx);

}  // namespace gb
