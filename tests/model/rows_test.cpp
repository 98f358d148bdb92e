/*
 * Holds the rows to fixed JSON keys, in writing and in reading, and checks when BeforeCreate
 * replaces an id.
 */
#include <gtest/gtest.h>

#include "model/rows.hpp"
#include "tovra/json.hpp"

namespace {

// The rows travel as JSON under these keys wherever they are written out.
TEST(Rows, JsonKeys) {
  model::Agent agent;
  agent.ID = 1;
  agent.CameraId = 2;
  agent.LastId = 3;
  EXPECT_EQ(tovra::ToString(agent), R"({"id":1,"cameraId":2,"lastId":3})");

  model::AiAlarmData alarm;
  alarm.CameraID = 4;
  alarm.AlarmType = 5;
  alarm.ID = 6;
  alarm.RawData = "r";
  alarm.SerialID = "s";
  alarm.CameraName = "c";
  alarm.AIData = "{}";
  alarm.SnapshotTime = 7;
  alarm.FullImage = "/f.jpg";
  alarm.SmallImage = "/s.jpg";
  alarm.PlateImage = "";
  // Compared as text, so the order of the keys is fixed too, and an empty text such as plateImage
  // is still written.
  EXPECT_EQ(tovra::ToString(alarm),
            R"({"cameraId":4,"alarmType":5,"id":6,"rawData":"r","serialID":"s","cameraName":"c","AIData":"{}",)"
            R"("snapshotTime":7,"fullImage":"/f.jpg","smallImage":"/s.jpg","plateImage":""})");

  model::Task task;
  // The other way round: text is read into a row, so a renamed key would leave its field without
  // the value.
  ASSERT_TRUE(tovra::Unmarshal(R"({"id":8,"taskId":9,"taskStatus":2,"extraData":"x","createdTime":10})", task));
  EXPECT_EQ(task.ID, 8);
  EXPECT_EQ(task.TaskStatus, 2);
  EXPECT_EQ(task.ExtraData, "x");

  model::Camera camera;
  ASSERT_TRUE(tovra::Unmarshal(R"({"id":1,"serial":"S1","name":"front","enable":1,"status":0,"algorithm":"a"})",
                               camera));
  EXPECT_EQ(camera.Name, "front");
  EXPECT_EQ(camera.Serial, "S1");
}

TEST(Model, BeforeCreateGivesAnIdOnlyToRowsWithout) {
  struct Case {
    std::int64_t id;
    bool kept;
  } cases[] = {{0, false}, {-5, false}, {42, true}};
  // An id of 0 or below counts as none: 0 and -5 are replaced by one above ZeroID, while 42 stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    model::Agent a;
    a.ID = c.id;
    a.BeforeCreate();
    if (c.kept) {
      EXPECT_EQ(a.ID, c.id);
    } else {
      EXPECT_GT(a.ID, model::ZeroID);
    }
  }
}

}  // namespace
