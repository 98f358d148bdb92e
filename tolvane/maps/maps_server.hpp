// Map commands of the platform ("Action_MAP_Command"), passed to the robot's location and map
// service "Location_opt"; the end of a mapping run comes back as "Action_Maps_Event" with the
// new map image in Base64.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "dds/topic.hpp"
#include "engine/engine.hpp"
#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"
#include "tovra/workers.hpp"

namespace maps {

inline constexpr const char* kServiceName = "Location_opt";
inline constexpr const char* kEventType = "Action_Maps_Event";
inline constexpr const char* kMappingStop = "Mapping_Stop";

// The identifying part of a map command's data; every other key goes to the robot as it came.
struct mapInfo {
  std::string Name;
  std::string TaskId;
  std::string MapId;
  std::string TaskOpt;

  static constexpr auto Fields() {
    using Self = mapInfo;
    return std::tuple{TOVRA_FIELD(Name, "name"), TOVRA_FIELD(TaskId, "taskId"), TOVRA_FIELD(MapId, "mapId"),
                      TOVRA_FIELD(TaskOpt, "taskOpt")};
  }
};

// Commands waiting for the one under way; a command beyond them is dropped with a log line.
inline constexpr std::size_t kWaitingCommands = 64;

class MapsServer : public server::IMessage, public std::enable_shared_from_this<MapsServer> {
 public:
  MapsServer(tovra::ContextPtr ctx, engine::Engine& engine, std::size_t waitingCommands = kWaitingCommands);

  // Queues the command for the server's worker and returns at once; the job keeps the server
  // and its own copy of the data. Commands run one after the other, as their requests on the
  // one client would anyway. `topic` is not used.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

  // Asks the service to switch to `mapId`. Only a creation failure of the client is returned.
  tovra::Status MappingChange(const std::string& mapId);

  // Destroys the client without waiting for a creation under way (once the agent's cancellation
  // has come, that one keeps no client); a request still waiting on it keeps it until its reply
  // or time-out.
  void Stop();

 private:
  void RunCommand(const tovra::Value& msg);
  // The client, created at the first call; creation failures are logged and returned.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> Topic();

  const tovra::ContextPtr ctx_;
  engine::Engine& engine_;
  std::mutex create_mu_;  // creations take turns, so that there is one client
  std::mutex mu_;         // topic_; never held during a library call
  std::shared_ptr<dds::DDSTopic> topic_;
  tovra::Workers workers_;
};

std::shared_ptr<MapsServer> NewMapsServer(tovra::ContextPtr ctx, engine::Engine& engine = engine::NewEngine(),
                                          std::size_t waitingCommands = kWaitingCommands);

}  // namespace maps
