// pause, resume and stop against robot_peer: the sequence held and released here, the control
// requests in the order the commands came, and a stopped sequence that sends nothing more.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "nav_fixture.hpp"

namespace nav_test {
namespace {

// Long enough for commands sent while the first point is in flight to take effect first.
constexpr int kSlowPointMs = 1000;

json SlowFirstPoint() { return json::array({{{"delayMs", kSlowPointMs}}, json::object()}); }

// The "taskOpt" of every control request after the warm-up, in arrival order.
std::vector<std::string> ControlOpts(const support::RobotPeer& peer, const std::string& service) {
  std::vector<std::string> out;
  for (const Seen& s : To(SeenBy(peer), service)) {
    if (s.taskData["taskId"] != "warm") out.push_back(s.taskData["taskOpt"]);
  }
  return out;
}

// No further robot request within a short look.
void ExpectNoMoreRequests(const support::RobotPeer& peer, std::size_t count) {
  EXPECT_FALSE(peer.WaitForRequests(count + 1, 500ms)) << "a request came after the " << count << " expected";
}

// A control command with no sequence makes the action client, so that the commands of a test
// take effect while its first point is in flight. It only reaches the robot: one request, whose
// "items" [] stays [] (an absent one goes out as null), and one event; nothing is held here.
class ControlTest : public NavTest {
 protected:
  void Warm(const support::RobotPeer& peer) {
    Send(Command("pause", "warm", json::array()));
    ASSERT_EQ(Frames(1).size(), 1u);
    ASSERT_TRUE(peer.WaitForRequests(1, 20s));
    EXPECT_EQ(peer.Requests()[0]["taskData"], R"({"name":"route","taskId":"warm","taskOpt":"pause","mapId":"m1","items":[]})");
    EXPECT_EQ(log.Count("nav task sequence paused"), 0u);
  }

  // Sends a start and, while it is refused, sends it again, until the robot has seen
  // `requests` requests: a sequence logs its last line a moment before it ends.
  void StartWhenTheLastSequenceEnded(const support::RobotPeer& peer, const json& command, std::size_t requests) {
    const std::string refused = "nav task sequence already running, taskId=" + command["taskId"].get<std::string>();
    for (std::size_t sent = 1; sent <= 10; ++sent) {
      Send(command);
      ASSERT_TRUE(support::WaitUntil([&] { return peer.Requests().size() >= requests || log.Count(refused) >= sent; },
                                     20s));
      if (log.Count(refused) < sent) return;
    }
    FAIL() << "refused 10 times: " << command;
  }
};

TEST_F(ControlTest, PauseHoldsTheNextPointUntilResume) {
  support::RobotPeer peer(Services({{startName, SlowFirstPoint()}, {actionName, {{"taskResult", {{"held", true}}}}}}));
  Warm(peer);
  Send(Command("start", "T1", List({Point(1), Point(2)})));
  ASSERT_TRUE(peer.WaitForRequests(2, 20s));
  Send(Command("pause", "T1"));
  ASSERT_TRUE(log.WaitFor("nav task sequence paused"));

  // The first point's reply comes while held; the second point waits.
  const auto events = Events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["taskOpt"], "pause");
  EXPECT_EQ(events[1]["data"], json({{"held", true}}));
  EXPECT_EQ(events[2]["taskOpt"], "start");
  ExpectNoMoreRequests(peer, 3);

  Send(Command("resume", "T1"));
  ASSERT_TRUE(peer.WaitForRequests(5, 20s));
  // The release here and the resume request go out together: either may reach the robot first.
  const auto seen = SeenBy(peer);
  EXPECT_EQ(seen[2], (Seen{actionName, ControlRequest("pause", "T1")}));
  EXPECT_EQ(To(seen, startName),
            (std::vector<Seen>{{startName, PointRequest(1, "T1")}, {startName, PointRequest(2, "T1")}}));
  EXPECT_EQ(ControlOpts(peer, actionName), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_TRUE(log.WaitFor("nav task sequence resumed"));
  EXPECT_EQ(Events(5).size(), 5u);
}

TEST_F(ControlTest, StopEndsAHeldSequenceAndItsInBetweenActions) {
  // The in-between action's start is answered slowly, so that the pause holds the sequence
  // right after it.
  support::RobotPeer peer(Services({{startName, json::object()},
                                    {actionName, json::object()},
                                    {lampName, json::array({{{"delayMs", kSlowPointMs}}, json::object()})}}));
  Warm(peer);
  Send(Command("start", "T1", List({Point(1, List({Group("interlist", {Action(lampName, {{"opt", "on"}})})})), Point(2)})));
  ASSERT_TRUE(peer.WaitForRequests(3, 20s));
  Send(Command("pause", "T1"));
  ASSERT_TRUE(peer.WaitForRequests(4, 20s));
  ASSERT_TRUE(log.WaitFor("nav inter actions started: sourcePointInfo=1 -> targetPointInfo=2, taskId=T1, startedCount=1"));
  ExpectNoMoreRequests(peer, 4);
  Send(Command("stop", "T1"));
  ASSERT_TRUE(log.WaitFor("nav task sequence ended by stop: taskId=T1"));
  // The stop marks the sequence before it logs, so the sequence's end may come first.
  EXPECT_TRUE(log.WaitFor("nav task sequence stopped"));
  ASSERT_TRUE(peer.WaitForRequests(6, 20s));
  ExpectNoMoreRequests(peer, 6);
  EXPECT_EQ(log.Count("nav task sequence stopped"), 1u);
  const auto seen = SeenBy(peer);
  EXPECT_EQ(To(seen, startName), (std::vector<Seen>{{startName, PointRequest(1, "T1")}}));
  EXPECT_EQ(To(seen, lampName), (std::vector<Seen>{{lampName, {{"opt", "on"}}}, {lampName, {{"opt", "off"}}}}));
  EXPECT_EQ(ControlOpts(peer, actionName), (std::vector<std::string>{"pause", "stop"}));

  // Not held any more: the next start runs.
  Send(Command("start", "T2", List({Point(7)})));
  ASSERT_TRUE(peer.WaitForRequests(7, 20s));
  EXPECT_EQ(SeenBy(peer).back(), (Seen{startName, PointRequest(7, "T2")}));
}

// A second start is refused while the first runs; a stop ends it after the point in flight.
TEST_F(ControlTest, StopWhileAPointIsInFlight) {
  support::RobotPeer peer(Services({{startName, SlowFirstPoint()}, {actionName, json::object()}}));
  Warm(peer);
  EXPECT_EQ(Frames(1)[0],
            R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"warm","taskOpt":"pause","data":{}})");
  Send(Command("start", "T1", List({Point(1), Point(2)})));
  ASSERT_TRUE(peer.WaitForRequests(2, 20s));
  Send(Command("start", "T9", List({Point(9)})));
  Send(Command("stop", "T1"));
  // The reply in flight is reported as usual; the next point is not sent.
  ASSERT_TRUE(log.WaitFor("nav task sequence ended by stop: taskId=T1"));
  const auto frames = Frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_NE(std::find(frames.begin(), frames.end(),
                      R"({"messageType":"Action_Nav_Event","code":1001,"message":"nav task sequence already running","taskId":"T9","taskOpt":"start","data":{}})"),
            frames.end());
  EXPECT_EQ(log.Count("nav task sequence already running, taskId=T9"), 1u);
  EXPECT_EQ(json::parse(frames[3])["data"]["item"]["pointInfo"], 1);
  ExpectNoMoreRequests(peer, 3);

  Send(Command("start", "T2", List({Point(3)})));
  ASSERT_TRUE(peer.WaitForRequests(4, 20s));
  const auto seen = SeenBy(peer);
  EXPECT_EQ(std::vector<Seen>(seen.begin() + 1, seen.end()),
            (std::vector<Seen>{{startName, PointRequest(1, "T1")},
                               {actionName, ControlRequest("stop", "T1")},
                               {startName, PointRequest(3, "T2")}}));
}

// Starts without points, an empty list and none, hold nothing here, even while their turn at
// the robot waits behind a slow control request: the start behind them runs.
TEST_F(ControlTest, StartsWithoutPointsHoldNothing) {
  support::RobotPeer peer(Services({{startName, json::object()},
                                    {actionName, json::array({json::object(), {{"delayMs", kSlowPointMs}}, json::object()})}}));
  Warm(peer);
  // Makes the start client, so that the commands below take effect at once.
  Send(Command("start", "S", json::array()));
  ASSERT_TRUE(support::WaitUntil([&] {
    const auto lines = log.Messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
      return m.starts_with("dds: ") && m.ends_with("FastDDSRPCClient initialized: " + startName);
    });
  }, 20s));

  Send(Command("pause", "P"));
  Send(Command("start", "E1", json::array()));
  Send(Command("start", "E2"));
  Send(Command("start", "T", List({Point(1)})));
  const auto events = Events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["taskId"], "P");
  EXPECT_EQ(events[2]["taskId"], "T");
  EXPECT_EQ(events[2]["code"], 0);
  ASSERT_TRUE(peer.WaitForRequests(3, 20s));
  ExpectNoMoreRequests(peer, 3);
  const auto seen = SeenBy(peer);
  EXPECT_EQ(std::vector<Seen>(seen.begin() + 1, seen.end()),
            (std::vector<Seen>{{actionName, ControlRequest("pause", "P")}, {startName, PointRequest(1, "T")}}));
  EXPECT_EQ(log.Count("nav task sequence paused"), 0u);
  for (const char* id : {"S", "E1", "E2", "T"}) {
    EXPECT_EQ(log.Count(std::string("nav task sequence already running, taskId=") + id), 0u) << id;
  }
}

// Commands sent back to back take effect here and reach the robot in the order they came.
TEST_F(ControlTest, BackToBackCommandsFollowTheirArrival) {
  const json slow = {{"delayMs", kSlowPointMs}};
  support::RobotPeer peer(Services(
      {{startName, json::array({slow, json::object(), slow, json::object(), json::object()})}, {actionName, json::object()}}));
  Warm(peer);
  // pause, resume: running again, the second point follows.
  Send(Command("start", "A", List({Point(1), Point(2)})));
  ASSERT_TRUE(peer.WaitForRequests(2, 20s));
  Send(Command("pause", "A"));
  Send(Command("resume", "A"));
  ASSERT_TRUE(log.WaitFor("nav inter actions discarded for last item (no next nav target): sourcePointInfo=2, taskId=A"));
  ASSERT_TRUE(peer.WaitForRequests(5, 20s));
  EXPECT_EQ(ControlOpts(peer, actionName), (std::vector<std::string>{"pause", "resume"}));

  // pause, resume, pause: held, the second point waits.
  ASSERT_NO_FATAL_FAILURE(StartWhenTheLastSequenceEnded(peer, Command("start", "B", List({Point(3), Point(4)})), 6));
  Send(Command("pause", "B"));
  Send(Command("resume", "B"));
  Send(Command("pause", "B"));
  ASSERT_TRUE(log.WaitFor("nav start item result: map[]", 3));
  ASSERT_TRUE(peer.WaitForRequests(9, 20s));
  ExpectNoMoreRequests(peer, 9);
  EXPECT_EQ(ControlOpts(peer, actionName), (std::vector<std::string>{"pause", "resume", "pause", "resume", "pause"}));

  // stop, start: the new sequence runs, the held one sends nothing more.
  Send(Command("stop", "B"));
  Send(Command("start", "C", List({Point(5)})));
  ASSERT_TRUE(peer.WaitForRequests(11, 20s));
  ExpectNoMoreRequests(peer, 11);
  const auto seen = SeenBy(peer);
  EXPECT_EQ(To(seen, startName), (std::vector<Seen>{{startName, PointRequest(1, "A")},
                                                 {startName, PointRequest(2, "A")},
                                                 {startName, PointRequest(3, "B")},
                                                 {startName, PointRequest(5, "C")}}));
  EXPECT_EQ(ControlOpts(peer, actionName), (std::vector<std::string>{"pause", "resume", "pause", "resume", "pause", "stop"}));
  // The stop reached the robot before the new sequence's first point.
  EXPECT_EQ(seen[9].taskData["taskOpt"], "stop");
  EXPECT_EQ(log.Count("nav task sequence already running, taskId=C"), 0u);
  EXPECT_TRUE(log.WaitFor("nav task sequence ended by stop: taskId=B"));
}

}  // namespace
}  // namespace nav_test
