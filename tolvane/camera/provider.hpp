// Camera providers: one robot request/reply service per camera profile, and the vendors'
// shapes of the task data.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "config/config.hpp"
#include "dds/topic.hpp"
#include "engine/engine.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace camera {

// The command part of the message data.
struct PTZCommand {
  std::string RequestType;
  std::string RequestID;
  std::map<std::string, tovra::Value> Param;
  static constexpr auto Fields() {
    using Self = PTZCommand;
    return std::tuple{TOVRA_FIELD(RequestType, "request_type"), TOVRA_FIELD(RequestID, "request_id"),
                      TOVRA_FIELD(Param, "param")};
  }
};

class PTZProvider {
 public:
  virtual ~PTZProvider() = default;
  virtual void Close() = 0;
  virtual tovra::Result<tovra::Value> Execute(const PTZCommand& cmd) = 0;
  virtual std::string Name() const = 0;
  virtual bool Supports(const std::string& requestType) const = 0;
};

using TaskBuilder = std::function<tovra::Value(const PTZCommand&)>;

tovra::Value buildRaysenseTaskData(const PTZCommand& cmd);
tovra::Value buildGBTaskData(const PTZCommand& cmd);
tovra::Value buildUniPodTaskData(const PTZCommand& cmd);
tovra::Value buildDefaultTaskData(const PTZCommand& cmd);
TaskBuilder getVendorTaskBuilder(const std::string& vendor);

// Trimmed, then lower-cased.
std::string normalizeVendor(const std::string& vendor);

inline constexpr std::int64_t kDefaultTimeout = 30;  // seconds

class ddsRPCProvider final : public PTZProvider {
 public:
  // Creations end at `ctx` (null: never).
  ddsRPCProvider(config::CameraProfile profile, engine::Engine& bridge, tovra::ContextPtr ctx = nullptr);

  void Close() override;
  tovra::Result<tovra::Value> Execute(const PTZCommand& cmd) override;
  std::string Name() const override;
  bool Supports(const std::string& requestType) const override;

 private:
  tovra::Result<std::shared_ptr<dds::DDSTopic>> getOrCreateTopic();

  const config::CameraProfile profile;
  const std::string vendor;
  std::set<std::string> capSet;
  engine::Engine& bridge_;
  const tovra::ContextPtr ctx_;
  // Creations take turns on createMu, so that there is one client; topicMu guards the client,
  // and Close takes only topicMu, never waiting for a creation.
  std::mutex createMu;
  std::mutex topicMu;
  std::shared_ptr<dds::DDSTopic> rpcTopic;
  bool initialized = false;
  TaskBuilder buildTask;
};

// "topicName is required" for a profile whose topic name is blank.
tovra::Result<std::shared_ptr<PTZProvider>> newDDSRPCProvider(const config::CameraProfile& profile,
                                                              engine::Engine& bridge,
                                                              tovra::ContextPtr ctx = nullptr);

}  // namespace camera
