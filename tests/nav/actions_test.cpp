// In-between actions against robot_peer: what each kind sends when it starts and when it ends.
// "PeripheralCmd" is a fixed name of the robot's: this program holds the shared lock.
#include <algorithm>
#include <string>
#include <vector>

#include "nav_fixture.hpp"

namespace nav_test {
namespace {

TEST_F(NavTest, InBetweenActionsStartAndEndByTheirTables) {
  const std::string lamp = lampName;
  support::RobotPeer peer(
      Services({{startName, json::object()}, {"PeripheralCmd", json::object()}, {lamp, json::object()}}));
  struct Row {
    json action;
    std::string service;
    json start;  // task data; null: not sent
    json end;    // null: not ended
  };
  const std::vector<Row> rows = {
      // Unusable payloads first: not sent, yet their client is made.
      {Action("PeripheralCmd", json::object()), "PeripheralCmd", nullptr, nullptr},
      {{{"messageType", "PeripheralCmd"}}, "PeripheralCmd", nullptr, nullptr},
      {Action("PeripheralCmd", {{"opt", "  "}}), "PeripheralCmd", nullptr, nullptr},
      {Action("PeripheralCmd", "  "), "PeripheralCmd", nullptr, nullptr},
      {Action("PeripheralCmd", "[1]"), "PeripheralCmd", nullptr, nullptr},
      {Action("PeripheralCmd", "{x"), "PeripheralCmd", nullptr, nullptr},
      {Action("PeripheralCmd", {{"opt", "Start"}}), "PeripheralCmd", {{"opt", "FLASH_LIGHT_ON"}},
       {{"opt", "FLASH_LIGHT_OFF"}}},
      {Action("PeripheralCmd", {{"opt", "on"}, {"v", 1}}), "PeripheralCmd", {{"opt", "on"}, {"v", 1}},
       {{"opt", "off"}, {"v", 1}}},
      {Action(lamp, {{"opt", "Start"}}), lamp, {{"opt", "Start"}}, {{"opt", "FLASH_LIGHT_OFF"}}},
      {Action(lamp, {{"level", 3}}), lamp, {{"level", 3}}, {{"level", 3}, {"opt", "Stop"}}},
      // A text that holds the object: sent as the object, ended by the device's own stop.
      {Action(lamp, R"({"opt":"on","v":2})"), lamp, {{"opt", "on"}, {"v", 2}}, {{"opt", "Stop"}}},
      // Ended by its own end action, at its own service.
      {{{"messageType", lamp},
        {"data", {{"opt", "Start"}}},
        {"endData", {{"messageType", "PeripheralCmd"}, {"data", {{"opt", "Off"}, {"z", 1}}}}}},
       lamp,
       {{"opt", "Start"}},
       {{"opt", "Off"}, {"z", 1}}},
      // An end action that is no object: left running.
      {{{"messageType", lamp}, {"data", {{"opt", "keep"}}}, {"endData", "off"}}, lamp, {{"opt", "keep"}}, nullptr},
  };
  json group = json::object();
  group["interlist"] = json::array();
  for (const Row& r : rows) group["interlist"].push_back(r.action);
  Send(Command("start", "T2", List({Point(1, List({group})), Point(2)})));

  std::vector<Seen> want = {{startName, PointRequest(1, "T2")}};
  for (const Row& r : rows) {
    if (!r.start.is_null()) want.push_back({r.service, r.start});
  }
  want.push_back({startName, PointRequest(2, "T2")});
  for (const Row& r : rows) {
    if (!r.end.is_null()) want.push_back({r.service, r.end});
  }
  ASSERT_EQ(Frames(2).size(), 2u);
  ASSERT_TRUE(log.WaitFor("nav inter actions discarded for last item (no next nav target): sourcePointInfo=2, taskId=T2"));
  EXPECT_EQ(SeenBy(peer), want);

  const auto lines = log.Messages();
  const auto created = std::find(lines.begin(), lines.end(), "create action rpc client, topic=PeripheralCmd");
  const auto unusable = std::find(lines.begin(), lines.end(),
                                  "send inter start action rpc failed, topic=PeripheralCmd, "
                                  "payload={\"data\":{},\"messageType\":\"PeripheralCmd\"}, err=marshal action payload failed");
  EXPECT_LT(created, unusable);
  EXPECT_NE(unusable, lines.end());
  EXPECT_EQ(log.Count("create action rpc client, topic=PeripheralCmd"), 1u);
  EXPECT_EQ(log.Count("action payload data is not object, topic=PeripheralCmd, data=[1]"), 1u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) {
                            return m.starts_with("decode action payload data failed, topic=PeripheralCmd, data={x, err=");
                          }),
            1);
  EXPECT_EQ(log.Count("nav inter actions start failed, continue nav: sourcePointInfo=1, targetPointInfo=2, taskId=T2, "
                      "err=marshal action payload failed"),
            1u);
  EXPECT_EQ(log.Count("nav inter actions stop failed, continue nav: sourcePointInfo=1, targetPointInfo=2, taskId=T2, "
                      "err=endData is not object"),
            1u);
}

}  // namespace
}  // namespace nav_test
