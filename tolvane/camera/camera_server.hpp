// Pan-tilt-zoom commands for cameras served by robot request/reply services, chosen by the
// camera profiles of the configuration; each outcome goes to the platform as "Action_PTZ_Event".
#pragma once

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
};

class CameraServer final : public server::IMessage, public std::enable_shared_from_this<CameraServer> {
 public:
  CameraServer(tovra::ContextPtr ctx, const CameraServerOptions& options);

  // vendorRoute is set and at least one vendor has a provider.
  bool Enabled() const;
  // Runs the command on a task of its own and reports it there; never fails the frame.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;
  // Closes every provider's client.
  void Stop();

  tovra::Result<tovra::Value> process(const tovra::Value& msg) const;
  struct Selected {
    std::shared_ptr<PTZProvider> provider;
    std::string cameraID;
  };
  tovra::Result<Selected> selectProvider(const std::string& vendor, const std::string& cameraID) const;

 private:
  tovra::ContextPtr ctx;
  bool vendorRoute_ = false;
  // Filled when the server is made, only read afterwards.
  std::map<std::string, std::vector<vendorProviderBinding>> providersByVendor;
};

std::shared_ptr<CameraServer> NewCameraServer(tovra::ContextPtr ctx, const CameraServerOptions& options = {});

// `key` of `obj` as trimmed text: empty when missing or null, other values in their default
// text form (12, 1e+06, true).
std::string extractString(const tovra::Value& obj, const std::string& key);

}  // namespace camera
