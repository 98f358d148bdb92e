// Pan-tilt-zoom commands for cameras served by robot request/reply services, chosen by the
// camera profiles of the configuration; each outcome goes to the platform as "Action_PTZ_Event".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "camera/provider.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/workers.hpp"

namespace camera {

struct vendorProviderBinding {
  std::string cameraID;
  std::shared_ptr<PTZProvider> provider;
};

struct CameraServerOptions {
  // The configuration the server is made from; null: config::Cfg() at that moment.
  std::shared_ptr<const config::Config> Config;
  // The DDS bridge; null: engine::NewEngine().
  engine::Engine* Bridge = nullptr;
  // Commands of one camera waiting for the one under way; a command beyond them fails at once.
  std::size_t WaitingCommands = 32;
};

class CameraServer final : public server::IMessage, public std::enable_shared_from_this<CameraServer> {
 public:
  CameraServer(tovra::ContextPtr ctx, const CameraServerOptions& options);

  // vendorRoute is set and at least one vendor has a provider.
  bool Enabled() const;
  // Queues the command for its camera's worker (commands that name no usable camera for one
  // worker of their own) and reports it there; a command that finds the queue full fails at
  // once with its event. Never fails the frame.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;
  // Closes every provider's client without waiting for a creation under way.
  void Stop();

  tovra::Result<tovra::Value> process(const tovra::Value& msg) const;
  struct Selected {
    std::shared_ptr<PTZProvider> provider;
    std::string cameraID;
  };
  tovra::Result<Selected> selectProvider(const std::string& vendor, const std::string& cameraID) const;

 private:
  // The worker of the camera the command names; `unrouted` when it names none.
  tovra::Workers& workersFor(const tovra::Value& msg);

  tovra::ContextPtr ctx;
  bool vendorRoute_ = false;
  // Filled when the server is made, only read afterwards.
  std::map<std::string, std::vector<vendorProviderBinding>> providersByVendor;
  // One worker per provider: a camera's commands take turns as its requests would on its one
  // client, and a camera that does not answer holds up no other.
  std::map<const PTZProvider*, std::unique_ptr<tovra::Workers>> workersByProvider;
  tovra::Workers unrouted;
};

std::shared_ptr<CameraServer> NewCameraServer(tovra::ContextPtr ctx, const CameraServerOptions& options = {});

// `key` of `obj` as trimmed text: empty when missing or null, other values in their default
// text form (12, 1e+06, true).
std::string extractString(const tovra::Value& obj, const std::string& key);

}  // namespace camera
