/*
 * Turns camera command messages into calls on the matching provider and sends each outcome back as
 * an event. The constructor builds providers from the enabled profiles, grouped by normalised
 * vendor, and pairs each with a single worker; both maps are only read afterwards, so they need no
 * lock. A message is resolved twice by the same rules: first on the caller's thread to pick a
 * queue, then inside the queued job, where the command is checked, executed and answered. Only the
 * second pass reports errors, so the first may simply fall back to the shared queue.
 */
#include "camera/camera_server.hpp"

#include <exception>
#include <optional>

#include "dds/result.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace camera {

std::string extractString(const tovra::Value& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return tovra::TrimSpace(it->get<std::string>());
  // A camera id sent as the number 7 becomes "7" here and so matches a profile whose id is the
  // text "7".
  return tovra::TrimSpace(tovra::Sprintf("%v", *it));
}

namespace {

constexpr const char* kEventType = "Action_PTZ_Event";
constexpr const char* kQueueFull = "too many ptz commands waiting";

// The outer message's data as an object, its normalised vendor and its camera id.
struct Target {
  tovra::Value obj;
  std::string vendor;
  std::string cameraID;
};

tovra::Result<Target> TargetOf(const tovra::Value& msg) {
  auto data = tovra::ConvertParam<std::map<std::string, tovra::Value>>(msg);
  if (!data) return tovra::Fail(data.error());
  Target t{.obj = tovra::Value::object()};
  // The map is a local copy, so its values can be moved out while `msg` stays whole for the second
  // pass and for the event.
  for (auto& [k, v] : *data) t.obj[k] = std::move(v);
  // The constructor applies the same normalisation to the map keys, so " GB28181 " finds
  // "gb28181". The camera id is only trimmed: its case must match the profile.
  t.vendor = normalizeVendor(extractString(t.obj, "vendor"));
  t.cameraID = extractString(t.obj, "cameraId");
  return t;
}

}  // namespace

CameraServer::CameraServer(tovra::ContextPtr ctx_, const CameraServerOptions& options)
    : ctx(std::move(ctx_)), unrouted(1, options.WaitingCommands) {
  // Holding the snapshot keeps the profiles alive through the loop even if a reload publishes
  // another configuration meanwhile.
  const auto cfg = options.Config ? options.Config : config::Cfg();
  engine::Engine& bridge = options.Bridge != nullptr ? *options.Bridge : engine::NewEngine();
  vendorRoute_ = cfg->Camera.VendorRoute;
  auto& log = logger::Log();
  std::size_t profiles = 0;
  for (const config::CameraProfile& profile : cfg->CameraProfiles) {
    // A profile that cannot be used is skipped without stopping the rest.
    if (!profile.Enable) continue;
    const std::string vendor = normalizeVendor(profile.Vendor);
    if (vendor.empty()) {
      log.Infof("skip camera profile with empty vendor: %+v", profile);
      continue;
    }
    const std::string cameraID = tovra::TrimSpace(profile.CameraID);
    if (cameraID.empty()) {
      log.Infof("skip camera profile with empty cameraId: %+v", profile);
      continue;
    }
    auto provider = newDDSRPCProvider(profile, bridge, ctx);
    if (!provider) {
      log.Infof("skip camera profile %s init failed, err=%v", cameraID, provider.error());
      continue;
    }
    providersByVendor[vendor].push_back({cameraID, *provider});
    // The raw pointer is a valid key because the binding added just above shares ownership of the
    // provider, and bindings are not removed.
    workersByProvider.emplace(provider->get(), std::make_unique<tovra::Workers>(1, options.WaitingCommands));
    ++profiles;
  }
  log.Infof("camera server initialized, vendors=%d, profiles=%d", providersByVendor.size(), profiles);
}

std::shared_ptr<CameraServer> NewCameraServer(tovra::ContextPtr ctx, const CameraServerOptions& options) {
  return std::make_shared<CameraServer>(std::move(ctx), options);
}

// The route flag was copied at construction, so a later reload does not change the answer.
bool CameraServer::Enabled() const { return vendorRoute_ && !providersByVendor.empty(); }

tovra::Status CameraServer::ProcessMessage(const std::string&, const tovra::Value& msg) {
  // Shut-down does not wait for a command, which may wait for its reply as long as the
  // profile's time-out. The job holds the server and its own copy of the data.
  const bool queued = workersFor(msg).Post([self = shared_from_this(), msg = tovra::Value(msg)] {
    // Ordinary failures come back as a failed result and become an event; an exception is caught
    // so that it does not leave the job, and is only logged.
    try {
      auto result = self->process(msg);
      if (result) {
        dds::SendResult(msg, kEventType, std::nullopt, *result);
      } else {
        dds::SendResult(msg, kEventType, std::optional<tovra::Error>(result.error()), tovra::Value());
      }
    } catch (const std::exception& e) {
      logger::Log().Errorf("ptz command task failed: %s", std::string(e.what()));
    } catch (...) {
      logger::Log().Errorf("ptz command task failed");
    }
  });
  // Here the job will not run, so the failure event is sent from the caller's own thread.
  if (!queued) {
    logger::Log().Infof("ptz command dropped, too many commands waiting: %s", tovra::ToString(msg));
    dds::SendResult(msg, kEventType, std::optional<tovra::Error>(tovra::Error(kQueueFull)), tovra::Value());
  }
  return {};
}

// Resolution errors are dropped on purpose: the job on `unrouted` meets the same error in
// process() and reports it. The final at() finds its entry because the constructor gave every
// bound provider a worker.
tovra::Workers& CameraServer::workersFor(const tovra::Value& msg) {
  tovra::Result<Target> target = TargetOf(msg);
  if (!target || target->vendor.empty()) return unrouted;
  tovra::Result<Selected> selected = selectProvider(target->vendor, target->cameraID);
  if (!selected) return unrouted;
  return *workersByProvider.at(selected->provider.get());
}

tovra::Result<tovra::Value> CameraServer::process(const tovra::Value& msg) const {
  tovra::Result<Target> target = TargetOf(msg);
  if (!target) return tovra::Fail(target.error());
  tovra::Value& obj = target->obj;
  const std::string& vendor = target->vendor;
  const std::string& cameraID = target->cameraID;
  if (vendor.empty()) return tovra::Fail("vendor is required in outer message");
  // Not yet an error: selectProvider accepts an empty id when the vendor has exactly one profile.
  if (cameraID.empty()) logger::Log().Infof("cameraId is empty for vendor=%s, will auto-select if unique", vendor);

  auto cmd = tovra::ConvertParam<PTZCommand>(obj);
  if (!cmd) return tovra::Fail(cmd.error());
  // Trimmed before the checks because the capability lookup is exact: " move " would otherwise be
  // refused although "move" is supported.
  cmd->RequestType = tovra::TrimSpace(cmd->RequestType);
  cmd->RequestID = tovra::TrimSpace(cmd->RequestID);
  if (cmd->RequestType.empty()) return tovra::Fail("request_type is required");

  auto selected = selectProvider(vendor, cameraID);
  if (!selected) return tovra::Fail(selected.error());
  if (!selected->provider->Supports(cmd->RequestType)) {
    return tovra::Fail(
        tovra::Sprintf("request_type not supported by %s: %s", selected->provider->Name(), cmd->RequestType));
  }
  auto result = selected->provider->Execute(*cmd);
  if (!result) return tovra::Fail(result.error());
  // The camera id comes from the chosen binding, not the message, so a sender that left it out
  // learns which camera acted.
  return tovra::Value{{"request_type", cmd->RequestType},
                      {"request_id", cmd->RequestID},
                      {"vendor", vendor},
                      {"cameraId", selected->cameraID},
                      {"result", std::move(*result)}};
}

tovra::Result<CameraServer::Selected> CameraServer::selectProvider(const std::string& vendor,
                                                                   const std::string& cameraID) const {
  auto it = providersByVendor.find(vendor);
  if (it == providersByVendor.end() || it->second.empty()) {
    return tovra::Fail(tovra::Sprintf("camera vendor not found: %s", vendor));
  }
  const auto& bindings = it->second;
  // A given id must match exactly, even when the vendor has one profile. With profiles "1" and
  // "2", id "2" picks the second, while "3" or an empty id fails. If two profiles share an id, the
  // first in configuration order wins.
  if (!cameraID.empty()) {
    for (const vendorProviderBinding& b : bindings) {
      if (b.cameraID == cameraID) return Selected{b.provider, b.cameraID};
    }
    return tovra::Fail(tovra::Sprintf("camera profile not found, vendor=%s cameraId=%s", vendor, cameraID));
  }
  if (bindings.size() == 1) return Selected{bindings.front().provider, bindings.front().cameraID};
  return tovra::Fail(tovra::Sprintf("cameraId is required for vendor=%s when multiple profiles exist", vendor));
}

// Bindings and workers stay in place, so a queued command can still run afterwards; it is refused
// a new client only once `ctx` is done.
void CameraServer::Stop() {
  for (auto& [vendor, bindings] : providersByVendor) {
    for (vendorProviderBinding& b : bindings) b.provider->Close();
  }
}

}  // namespace camera
