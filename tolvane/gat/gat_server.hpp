// The link to the robot's local GA/T 1400 gateway: every frame it sends goes to the platform
// unchanged.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"
#include "ws/client.hpp"

namespace gat {

class GATServer : public server::IMessage {
 public:
  explicit GATServer(tovra::ContextPtr ctx);
  // Ends the relay tasks and closes the link.
  ~GATServer() override;
  GATServer(const GATServer&) = delete;
  GATServer& operator=(const GATServer&) = delete;

  // Opens the link unless it is switched off, and starts its relay and notice tasks. Only once.
  void Run();

  // Sends one gateway frame, type and bytes as they came, on the platform link; a frame the
  // link cannot take is dropped after an error line.
  void forwardMessageToServer(const ws::Message& msg);

  // Registered for nothing: does nothing.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

  // Closes the link.
  void Stop();

 private:
  std::shared_ptr<ws::Client> client_;  // null while the link is switched off
  const tovra::ContextPtr ctx_;
  const tovra::ContextPtr tasks_ctx_;  // the agent's context, or the destructor
  std::jthread relay_;
  std::jthread notices_;
};

std::shared_ptr<GATServer> NewGATServer(tovra::ContextPtr ctx);

}  // namespace gat
