// Commands that never reach the robot: no client is made and the event tells why.
#include <string>
#include <vector>

#include "nav_fixture.hpp"

namespace nav_test {
namespace {

std::string FailEvent(const std::string& taskId, const std::string& opt, const std::string& message) {
  return R"({"messageType":"Action_Nav_Event","code":1001,"message":")" + message + R"(","taskId":")" + taskId +
         R"(","taskOpt":")" + opt + R"(","data":{}})";
}

TEST_F(NavTest, CommandsThatDoNotDecodeOrNameNoOptionMakeNoClient) {
  json badPoint = Point(1);
  badPoint["pointInfo"] = "7";
  Send(Command("Start", "T1", List({Point(1)})));
  Send(Command("start", "T2", List({badPoint})));
  const auto frames = Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<std::string> want = {
      FailEvent("T1", "Start", "invalid nav opt"),
      FailEvent("T2", "start", "json: cannot unmarshal string into field NavItem.items.pointInfo of type int64")};
  // Each runs on a task of its own: either may come first.
  EXPECT_TRUE((frames == want) || (frames == std::vector<std::string>{want[1], want[0]})) << frames[0] << "\n" << frames[1];
  EXPECT_TRUE(log.WaitFor("convert nav info failed, err: json: cannot unmarshal string into field NavItem.items.pointInfo of type int64"));
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("yrn_robot_nav"), std::string::npos) << m;
}

}  // namespace
}  // namespace nav_test
