#include "maps/maps_server.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>

#include "app/dds_message.hpp"
#include "dds/result.hpp"
#include "logger/log.hpp"
#include "tovra/base64.hpp"
#include "tovra/files.hpp"
#include "tovra/format.hpp"

namespace maps {
namespace {

constexpr std::int64_t kRequestTimeout = 5184000;  // 60 days, in seconds

std::string Request(std::string taskData) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  app::DDSRpcRequest req{.ClientId = "tolvane",
                         .ServiceName = "tolvane_maps",
                         .Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                         .Data = "{}",
                         .Async = false,
                         .Timeout = kRequestTimeout,
                         .TaskData = std::move(taskData)};
  return tovra::ToString(req);
}

}  // namespace

MapsServer::MapsServer(tovra::ContextPtr ctx, engine::Engine& engine, std::size_t waitingCommands)
    : ctx_(std::move(ctx)), engine_(engine), workers_(1, waitingCommands) {}

tovra::Status MapsServer::ProcessMessage(const std::string&, const tovra::Value& msg) {
  // Shut-down does not wait for a command, which may wait on the robot for days.
  const bool queued = workers_.Post([self = shared_from_this(), msg] {
    try {
      self->RunCommand(msg);
    } catch (const std::exception& e) {
      logger::Log().Errorf("maps command failed: %s", std::string(e.what()));
    } catch (...) {
      logger::Log().Errorf("maps command failed: unknown exception");
    }
  });
  // A map command reports no failure to the platform; a dropped one neither.
  if (!queued) logger::Log().Infof("maps command dropped, too many commands waiting: %s", tovra::ToString(msg));
  return {};
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> MapsServer::Topic() {
  std::lock_guard creation(create_mu_);
  {
    std::lock_guard lock(mu_);
    if (topic_) return topic_;
  }
  auto made = engine_.CreateRpcClient(kServiceName, ctx_);
  // After shut-down began no client is kept that nobody would destroy.
  if (made && ctx_->Done()) {
    engine_.DestroyRpcClient(*made);
    made = tovra::Fail(ctx_->Err());
  }
  if (!made) {
    logger::Log().Infof("create maps topic failed, err: %v", made.error());
    return made;
  }
  std::lock_guard lock(mu_);
  topic_ = *made;
  return topic_;
}

void MapsServer::RunCommand(const tovra::Value& msg) {
  const tovra::Result<mapInfo> info = tovra::ConvertParam<mapInfo>(msg);
  auto topic = Topic();
  if (!topic) return;

  const app::DDSRpcResponse resp = engine_.SendRpcRequest(*topic, Request(tovra::ToString(msg)));
  logger::Log().Infof("receive maps response: %+v", resp);
  if (!resp.Result) {
    logger::Log().Infof("maps request failed, message: %s", resp.Message);
    return;
  }
  // Data that is no map command still went to the robot; there is nothing to report on it.
  if (!info) {
    logger::Log().Infof("receive maps error: %+v", info.error());
    return;
  }
  logger::Log().Infof("receive maps request: %+v", *info);
  if (info->TaskOpt != kMappingStop) return;

  std::map<std::string, tovra::Value> result;
  if (auto st = tovra::Unmarshal(resp.TaskResult, result); !st) {
    logger::Log().Infof("receive maps error: %+v", st.error());
    dds::SendResult(*info, kEventType, std::nullopt, result);
    return;
  }
  // A null result has nothing to read: the run's end is reported with an empty object.
  if (result.empty() && tovra::ToInterface(resp.TaskResult)->is_null()) {
    dds::SendResult(*info, kEventType, std::nullopt, result);
    return;
  }
  auto file = result.find("pgmMapBase");
  if (file == result.end() || !file->second.is_string()) {
    logger::Log().Infof("receive maps response: %+v", tovra::Error("pgmMapBase is not a file name"));
    return;
  }
  // Only a regular file: the robot names the path, and a device or a pipe would never end.
  auto bytes = tovra::ReadRegularFile(file->second.get<std::string>());
  if (!bytes) {
    logger::Log().Infof("receive maps response: %+v", bytes.error());
    return;
  }
  file->second = tovra::EncodeBase64(*bytes);
  dds::SendResult(*info, kEventType, std::nullopt, result);
}

tovra::Status MapsServer::MappingChange(const std::string& mapId) {
  auto topic = Topic();
  if (!topic) return tovra::Fail(topic.error());
  const std::map<std::string, std::string> change{
      {"mapId", mapId}, {"name", kServiceName}, {"taskOpt", "Mapping_Change"}};
  const app::DDSRpcResponse resp = engine_.SendRpcRequest(*topic, Request(tovra::ToString(change)));
  logger::Log().Infof("Mapping_Change response: %v", resp);
  return {};
}

void MapsServer::Stop() {
  std::shared_ptr<dds::DDSTopic> topic;
  {
    std::lock_guard lock(mu_);
    topic = std::move(topic_);
  }
  if (topic) engine_.DestroyRpcClient(topic);
}

std::shared_ptr<MapsServer> NewMapsServer(tovra::ContextPtr ctx, engine::Engine& engine,
                                          std::size_t waitingCommands) {
  return std::make_shared<MapsServer>(std::move(ctx), engine, waitingCommands);
}

}  // namespace maps
