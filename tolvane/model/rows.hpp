// The database rows: the agent's own bookkeeping ("agent", "task") and the AI alarm database that
// another program on the robot writes ("camera", "ai_alarm").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "app/task_status.hpp"
#include "model/column.hpp"
#include "tovra/json.hpp"

namespace model {

// An id not above ZeroID has not been given yet.
inline constexpr std::int64_t ZeroID = 0;

// The first fields of the agent's own rows: an id made by GenID when the row is first inserted.
struct Model {
  // A positive id set beforehand survives the insert; zero and negative ones are replaced.
  std::int64_t ID = 0;

  // Runs before the row is inserted: gives it a new id unless it has one.
  void BeforeCreate();

  bool operator==(const Model&) const = default;
};

// The last alarm id taken per camera.
struct Agent : Model {
  // Indexed but not declared unique, so the column table alone does not rule out two rows for one
  // camera.
  std::int64_t CameraId = 0;
  std::int64_t LastId = 0;

  static constexpr std::string_view TableName() { return "agent"; }
  static constexpr auto Columns() {
    // The inherited &Agent::ID is a pointer to a member of Model. Col takes the row type
    // explicitly, deduces the base separately and converts the pointer to a member of Agent. There
    // is no AutoIncrement here because BeforeCreate supplies the id.
    return std::tuple{Col<Agent>("id", &Agent::ID).PrimaryKey(), Col<Agent>("camera_id", &Agent::CameraId).Index(),
                      Col<Agent>("last_id", &Agent::LastId).Index()};
  }
  static constexpr auto Fields() {
    // Here too the row type is spelled out, since &Agent::ID alone would name Model. These keys
    // are separate from the column names ("cameraId" against "camera_id"), so a renamed member
    // touches both tables.
    return std::tuple{tovra::MakeField<Agent, std::int64_t>("id", "ID", &Agent::ID),
                      tovra::MakeField<Agent, std::int64_t>("cameraId", "CameraId", &Agent::CameraId),
                      tovra::MakeField<Agent, std::int64_t>("lastId", "LastId", &Agent::LastId)};
  }
  // The defaulted comparison includes the Model base: rows with the same camera and last id but
  // different IDs are unequal.
  bool operator==(const Agent&) const = default;
};

// A task's stored state. The inherited ID identifies the row, while TaskId is a separate number
// that is indexed but not unique.
struct Task : Model {
  std::int64_t TaskId = 0;
  // Col accepts just std::int64_t, std::int32_t and std::string, so TaskStatusType must be an
  // alias of one of them; an enum would not compile. Its width also decides whether the column has
  // 32 or 64 bits.
  app::TaskStatusType TaskStatus = 0;
  std::string ExtraData;
  // BeforeCreate sets nothing but ID, so this stays 0 unless whoever builds the row fills it.
  std::int64_t CreatedTime = 0;

  static constexpr std::string_view TableName() { return "task"; }
  static constexpr auto Columns() {
    // Size only records 6553500 in the column's spec; assigning a longer ExtraData is not checked
    // here.
    return std::tuple{Col<Task>("id", &Task::ID).PrimaryKey(), Col<Task>("task_id", &Task::TaskId).Index(),
                      Col<Task>("task_status", &Task::TaskStatus).Index(),
                      Col<Task>("extra_data", &Task::ExtraData).Size(6553500),
                      Col<Task>("created_time", &Task::CreatedTime)};
  }
  static constexpr auto Fields() {
    return std::tuple{tovra::MakeField<Task, std::int64_t>("id", "ID", &Task::ID),
                      tovra::MakeField<Task, std::int64_t>("taskId", "TaskId", &Task::TaskId),
                      tovra::MakeField<Task, app::TaskStatusType>("taskStatus", "TaskStatus", &Task::TaskStatus),
                      tovra::MakeField<Task, std::string>("extraData", "ExtraData", &Task::ExtraData),
                      tovra::MakeField<Task, std::int64_t>("createdTime", "CreatedTime", &Task::CreatedTime)};
  }
  bool operator==(const Task&) const = default;
};

// Not derived from Model, so there is no BeforeCreate and no id from GenID: the key is declared as
// auto-increment instead.
struct Camera {
  std::int64_t ID = 0;
  std::string Serial;
  std::string Name;
  // An integer rather than a bool, which Col would reject.
  std::int64_t Enable = 0;
  std::int64_t Status = 0;
  std::string Algorithm;

  static constexpr std::string_view TableName() { return "camera"; }
  static constexpr auto Columns() {
    // Each modifier returns a changed copy of the column, so chained calls add up: id ends with
    // both primary_key and auto_increment set.
    return std::tuple{Col<Camera>("id", &Camera::ID).PrimaryKey().AutoIncrement(),
                      Col<Camera>("serial", &Camera::Serial).Unique().NotNull(), Col<Camera>("name", &Camera::Name),
                      Col<Camera>("enable", &Camera::Enable), Col<Camera>("status", &Camera::Status),
                      Col<Camera>("algorithm", &Camera::Algorithm)};
  }
  static constexpr auto Fields() {
    using Self = Camera;
    return std::tuple{TOVRA_FIELD(ID, "id"),         TOVRA_FIELD(Serial, "serial"), TOVRA_FIELD(Name, "name"),
                      TOVRA_FIELD(Enable, "enable"), TOVRA_FIELD(Status, "status"), TOVRA_FIELD(Algorithm, "algorithm")};
  }
  bool operator==(const Camera&) const = default;
};

// Like Camera, it stands apart from Model and leaves numbering to an auto-increment key.
struct AiAlarmData {
  std::int64_t CameraID = 0;
  std::int64_t AlarmType = 0;
  // The key is the third field and the third column, so code that looks for it must go by the
  // primary_key flag, not by position.
  std::int64_t ID = 0;
  std::string RawData;
  std::string SerialID;
  std::string CameraName;
  std::string AIData;
  std::int64_t SnapshotTime = 0;
  std::string FullImage;
  std::string SmallImage;
  std::string PlateImage;

  static constexpr std::string_view TableName() { return "ai_alarm"; }
  static constexpr auto Columns() {
    using R = AiAlarmData;
    // The order follows the members above; a new member needs an entry here and in Fields, at the
    // matching place.
    return std::tuple{Col<R>("camera_id", &R::CameraID),          Col<R>("alarm_type", &R::AlarmType),
                      Col<R>("id", &R::ID).PrimaryKey().AutoIncrement(),
                      Col<R>("raw_data", &R::RawData),            Col<R>("serial_id", &R::SerialID),
                      Col<R>("camera_name", &R::CameraName),      Col<R>("ai_data", &R::AIData),
                      Col<R>("snapshot_time", &R::SnapshotTime),  Col<R>("full_image", &R::FullImage),
                      Col<R>("small_image", &R::SmallImage),      Col<R>("plate_image", &R::PlateImage)};
  }
  static constexpr auto Fields() {
    using Self = AiAlarmData;
    // The keys do not share one spelling pattern: "cameraId" stands beside "serialID" and
    // "AIData". Evening them out would change the names that readers of the data see.
    return std::tuple{TOVRA_FIELD(CameraID, "cameraId"),         TOVRA_FIELD(AlarmType, "alarmType"),
                      TOVRA_FIELD(ID, "id"),                     TOVRA_FIELD(RawData, "rawData"),
                      TOVRA_FIELD(SerialID, "serialID"),         TOVRA_FIELD(CameraName, "cameraName"),
                      TOVRA_FIELD(AIData, "AIData"),             TOVRA_FIELD(SnapshotTime, "snapshotTime"),
                      TOVRA_FIELD(FullImage, "fullImage"),       TOVRA_FIELD(SmallImage, "smallImage"),
                      TOVRA_FIELD(PlateImage, "plateImage")};
  }
  bool operator==(const AiAlarmData&) const = default;
};

}  // namespace model
