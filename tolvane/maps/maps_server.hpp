// Map commands of the platform ("Action_MAP_Command"), passed to the robot's location and map
// service "Location_opt"; the end of a mapping run comes back as "Action_Maps_Event" with the
// new map image in Base64.
#pragma once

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

class MapsServer : public server::IMessage, public std::enable_shared_from_this<MapsServer> {
 public:
  MapsServer(tovra::ContextPtr ctx, engine::Engine& engine);

  // Starts the command on a task of its own and returns at once; the task keeps the server and
  // its own copy of the data. `topic` is not used.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

  // Asks the service to switch to `mapId`. Only a creation failure of the client is returned.
  tovra::Status MappingChange(const std::string& mapId);

  // Destroys the client; a request still waiting on it keeps it until its reply or time-out.
  void Stop();

 private:
  void RunCommand(const tovra::Value& msg);
  // The client, created at the first call; creation failures are logged and returned.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> Topic();

  const tovra::ContextPtr ctx_;
  engine::Engine& engine_;
  std::mutex mu_;  // creation and destruction of the client
  std::shared_ptr<dds::DDSTopic> topic_;
};

std::shared_ptr<MapsServer> NewMapsServer(tovra::ContextPtr ctx, engine::Engine& engine = engine::NewEngine());

}  // namespace maps
