// The data of a navigation command: the points of a sequence and the device actions that
// travel with them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tovra/json.hpp"

namespace nav {

// One device action as the command gave it: "messageType" names the robot service, "data" is
// its payload; other keys stay local.
using Action = std::map<std::string, tovra::Value>;

struct NavActionGroup {
  std::string Mode;
  std::string OnError;
  std::vector<Action> Afterlist;  // sent once the robot has reached the point
  std::vector<Action> Interlist;  // active while the robot travels on to the next point
  std::vector<Action> List;       // the in-between actions when Interlist is empty

  static constexpr auto Fields() {
    using Self = NavActionGroup;
    return std::tuple{TOVRA_FIELD(Mode, "mode").OmitEmpty(), TOVRA_FIELD(OnError, "onError").OmitEmpty(),
                      TOVRA_FIELD(Afterlist, "afterlist").OmitEmpty(),
                      TOVRA_FIELD(Interlist, "interlist").OmitEmpty(), TOVRA_FIELD(List, "list").OmitEmpty()};
  }
};

struct NavItem {
  std::string TaskId;
  double AngleYaw = 0;
  std::int64_t PointInfo = 0;
  double PosX = 0;
  double PosY = 0;
  double PosZ = 0;
  std::int32_t Speed = 0;
  // A null group stays null, so that it is passed on as the command gave it.
  std::vector<std::optional<NavActionGroup>> Actions;

  static constexpr auto Fields() {
    using Self = NavItem;
    return std::tuple{TOVRA_FIELD(TaskId, "taskId"),       TOVRA_FIELD(AngleYaw, "angleYaw"),
                      TOVRA_FIELD(PointInfo, "pointInfo"), TOVRA_FIELD(PosX, "posX"),
                      TOVRA_FIELD(PosY, "posY"),           TOVRA_FIELD(PosZ, "posZ"),
                      TOVRA_FIELD(Speed, "speed"),         TOVRA_FIELD(Actions, "actions").OmitEmpty()};
  }
};

struct NavInfo {
  std::string Name;
  std::string TaskId;
  std::string TaskOpt;  // "start", "pause", "resume" or "stop"
  std::string MapId;
  // Absent or null stays null and [] stays [] in the control request; a null point stays null
  // instead of becoming a zero point.
  std::optional<std::vector<std::optional<NavItem>>> Items;

  static constexpr auto Fields() {
    using Self = NavInfo;
    return std::tuple{TOVRA_FIELD(Name, "name"), TOVRA_FIELD(TaskId, "taskId"), TOVRA_FIELD(TaskOpt, "taskOpt"),
                      TOVRA_FIELD(MapId, "mapId"), TOVRA_FIELD(Items, "items")};
  }
};

}  // namespace nav
