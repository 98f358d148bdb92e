/*
 * Carries out camera commands as requests to a robot service over DDS. Construction fixes what
 * depends on the profile: the accepted command names and the vendor's task shape. Execute obtains
 * the provider's one client, made on first use, sends the task as JSON text and turns the reply
 * into a value or an error. Close gives the client up, and a later Execute makes another unless
 * the context is done.
 */
#include "camera/provider.hpp"

#include <chrono>

#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace camera {
namespace {

// Used when a profile lists no usable capability.
const std::set<std::string>& DefaultCapabilities() {
  static const std::set<std::string> caps{"move", "getRotation", "move2target", "cameraCapture", "cameraRecord",
                                          "measureTemp"};
  return caps;
}

// The vendors differ only in the three key names. `param` starts as an object so that a command
// without parameters sends {} and not null: for "gb", "move" with id "7" gives
// {"action":"move","request_id":"7","data":{}}.
tovra::Value TaskData(const PTZCommand& cmd, const char* typeKey, const char* idKey, const char* paramKey) {
  tovra::Value param = tovra::Value::object();
  for (const auto& [k, v] : cmd.Param) param[k] = v;
  return tovra::Value{{typeKey, cmd.RequestType}, {idKey, cmd.RequestID}, {paramKey, std::move(param)}};
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

tovra::Value buildRaysenseTaskData(const PTZCommand& cmd) { return TaskData(cmd, "reqType", "reqId", "parameters"); }
tovra::Value buildGBTaskData(const PTZCommand& cmd) { return TaskData(cmd, "action", "request_id", "data"); }
tovra::Value buildUniPodTaskData(const PTZCommand& cmd) { return TaskData(cmd, "cmd", "id", "payload"); }
tovra::Value buildDefaultTaskData(const PTZCommand& cmd) { return TaskData(cmd, "request_type", "request_id", "param"); }

// Expects a normalised vendor: "GB" would miss its branch and get the default shape, as unknown
// vendors do.
TaskBuilder getVendorTaskBuilder(const std::string& vendor) {
  if (vendor == "raysense") return buildRaysenseTaskData;
  if (vendor == "gb28181" || vendor == "gb") return buildGBTaskData;
  if (vendor == "unipod") return buildUniPodTaskData;
  return buildDefaultTaskData;
}

std::string normalizeVendor(const std::string& vendor) { return tovra::ToLower(tovra::TrimSpace(vendor)); }

// Members are initialised in declaration order, so `vendor` can read the finished `profile` and
// `buildTask` the finished `vendor`; reordering the declarations would break this.
ddsRPCProvider::ddsRPCProvider(config::CameraProfile p, engine::Engine& bridge, tovra::ContextPtr ctx)
    : profile(std::move(p)), vendor(normalizeVendor(profile.Vendor)), bridge_(bridge), ctx_(std::move(ctx)),
      buildTask(getVendorTaskBuilder(vendor)) {
  for (const std::string& cap : profile.Capabilities) {
    // Blank entries are dropped and case is kept: {" move ", ""} leaves just "move", while {" "}
    // leaves nothing and brings in the defaults.
    if (std::string c = tovra::TrimSpace(cap); !c.empty()) capSet.insert(std::move(c));
  }
  if (capSet.empty()) capSet = DefaultCapabilities();
}

// No client is made here, so a service that is not reachable yet does not cost the camera its
// profile.
tovra::Result<std::shared_ptr<PTZProvider>> newDDSRPCProvider(const config::CameraProfile& profile,
                                                              engine::Engine& bridge, tovra::ContextPtr ctx) {
  if (tovra::TrimSpace(profile.TopicName).empty()) return tovra::Fail("topicName is required");
  return std::make_shared<ddsRPCProvider>(profile, bridge, std::move(ctx));
}

std::string ddsRPCProvider::Name() const { return vendor.empty() ? "dds-rpc" : vendor; }

bool ddsRPCProvider::Supports(const std::string& requestType) const { return capSet.contains(requestType); }

tovra::Result<std::shared_ptr<dds::DDSTopic>> ddsRPCProvider::getOrCreateTopic() {
  // Held while the client is made: the camera's other commands wait for it.
  std::lock_guard creation(createMu);
  {
    // Checked after taking createMu, so a command that waited there finds the client its
    // predecessor made. topicMu is released again before the creation, which lets Close proceed
    // meanwhile.
    std::lock_guard lock(topicMu);
    if (initialized && rpcTopic) return rpcTopic;
  }
  auto made = bridge_.CreateRpcClient(profile.TopicName, ctx_);
  // Nothing is stored on failure, so the next command tries again.
  if (!made) return tovra::Fail(made.error());
  // After shut-down began no client is kept that nobody would destroy.
  if (ctx_ != nullptr && ctx_->Done()) {
    bridge_.DestroyRpcClient(*made);
    return tovra::Fail(ctx_->Err());
  }
  std::lock_guard lock(topicMu);
  rpcTopic = *made;
  initialized = true;
  return rpcTopic;
}

tovra::Result<tovra::Value> ddsRPCProvider::Execute(const PTZCommand& cmd) {
  auto topic = getOrCreateTopic();
  if (!topic) return tovra::Fail(topic.error());
  // Profiles are list entries and get no declared defaults, so an unset time-out arrives as 0 and
  // becomes 30 seconds here. The task is turned into text first and then embedded as a string in
  // the request, which is itself turned into text.
  const app::DDSRpcRequest request{.ClientId = "tolvane",
                                   .ServiceName = profile.TopicName,
                                   .Timestamp = UnixMillis(),
                                   .Data = "{}",
                                   .Async = false,
                                   .Timeout = profile.Timeout > 0 ? profile.Timeout : kDefaultTimeout,
                                   .TaskData = tovra::ToString(buildTask(cmd))};
  const std::string text = tovra::ToString(request);
  logger::Log().Infof("send camera dds rpc, vendor=%s, topic=%s, request=%s", Name(), profile.TopicName, text);
  // Outside the lock: several commands may wait on one client.
  const app::DDSRpcResponse reply = bridge_.SendRpcRequest(*topic, text);
  if (!reply.Result) {
    if (!tovra::TrimSpace(reply.Message).empty()) {
      return tovra::Fail(tovra::Sprintf("dds rpc failed, code=%d, message=%s", reply.Code, reply.Message));
    }
    return tovra::Fail(tovra::Sprintf("dds rpc failed, code=%d", reply.Code));
  }
  // A successful reply without a result counts as success and yields an empty object.
  if (tovra::TrimSpace(reply.TaskResult).empty()) return tovra::Value::object();
  auto result = tovra::ToInterface(reply.TaskResult);
  if (!result) return tovra::Fail(result.error());
  return *result;
}

void ddsRPCProvider::Close() {
  std::shared_ptr<dds::DDSTopic> topic;
  {
    std::lock_guard lock(topicMu);
    initialized = false;
    // Moving the pointer out leaves the member null, so a second Close does nothing, and the
    // client is destroyed outside the lock.
    topic = std::move(rpcTopic);
  }
  if (topic) bridge_.DestroyRpcClient(topic);
}

}  // namespace camera
