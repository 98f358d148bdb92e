// Point sequences against robot_peer: the order of point, after- and in-between action
// requests, what each carries, and the events of the points.
#include <algorithm>
#include <string>
#include <vector>

#include "nav_fixture.hpp"

namespace nav_test {
namespace {

// Builds the point as an event prints it. The events are compared as text, so the key order here
// counts. The actions argument is spliced in as raw JSON and must already be valid. The taskId is
// the command's, which replaces the "old" that Point() puts in.
std::string ItemText(int n, const std::string& taskId, const std::string& actions) {
  return R"({"taskId":")" + taskId + R"(","angleYaw":0.5,"pointInfo":)" + std::to_string(n) + R"(,"posX":)" +
         std::to_string(n) + R"(,"posY":2,"posZ":0,"speed":1,"actions":)" + actions + "}";
}

// Item and result are raw JSON too, so a result can be an object, {} or null. The task id appears
// twice, once in the event and once inside its data.
std::string PointEventText(const std::string& taskId, const std::string& item, const std::string& result) {
  return R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":")" + taskId +
         R"(","taskOpt":"start","data":{"item":)" + item + R"(,"result":)" + result + R"(,"taskId":")" + taskId +
         R"("}})";
}

// Three points are the fewest that show a first, a middle and a last one: the first has no
// in-between actions to end, the last has none to begin.
TEST_F(NavTest, ThreePointsWithTheirAfterAndInBetweenActions) {
  // The point replies are used in order, and each covers one form of taskResult: the object comes
  // back in the event as it is, the empty string as {} and "ok" as null.
  support::RobotPeer peer(Services({{startName, json::array({{{"taskResult", {{"k", 1}}}}, {{"taskResult", ""}},
                                                         {{"taskResult", "ok"}}})},
                                    {lampName, json::object()}}));
  // With both keys in one group, "interlist" is used and "list" is ignored: no request may carry
  // "ignored". Point 2 has "list" alone, and there it does supply the in-between action.
  json legOne = Group("interlist", {Action(lampName, {{"opt", "on"}, {"leg", 1}})});
  legOne["list"] = List({Action(lampName, {{"opt", "ignored"}})});
  json a = Point(1, List({legOne, Group("afterlist", {Action(lampName, {{"opt", "grab"}, {"at", 1}})})}));
  a["extra"] = true;  // not a key of a point: not passed on
  const json b = Point(2, List({Group("list", {Action(lampName, {{"opt", "on"}, {"leg", 2}})}),
                                Group("afterlist", {Action(lampName, {{"opt", "grab"}, {"at", 2}})})}));
  const json c = Point(3, List({Group("afterlist", {Action(lampName, {{"opt", "grab"}, {"at", 3}})}),
                                Group("interlist", {Action(lampName, {{"opt", "on"}, {"leg", 3}})})}));
  Send(Command("start", "T1", List({a, b, c})));

  // Three events do not show that the last point's actions have gone out, so the requests are
  // awaited as well: 3 points, 3 grabs, 2 "on" and 2 "off" make 10.
  const auto frames = Frames(3);
  ASSERT_TRUE(peer.WaitForRequests(10, 20s));
  // An in-between action starts after its own point's after-actions and ends only after those of
  // the next point: leg 1 goes on after grab 1 and off after grab 2, just before leg 2 goes on.
  // The "off" request repeats the action's data with only "opt" changed.
  const std::vector<Seen> want = {
      {startName, PointRequest(1, "T1")},
      {lampName, {{"opt", "grab"}, {"at", 1}}},
      {lampName, {{"opt", "on"}, {"leg", 1}}},
      {startName, PointRequest(2, "T1")},
      {lampName, {{"opt", "grab"}, {"at", 2}}},
      {lampName, {{"opt", "off"}, {"leg", 1}}},
      {lampName, {{"opt", "on"}, {"leg", 2}}},
      {startName, PointRequest(3, "T1")},
      {lampName, {{"opt", "grab"}, {"at", 3}}},
      {lampName, {{"opt", "off"}, {"leg", 2}}},
  };
  EXPECT_EQ(SeenBy(peer), want);

  // The comparison above is of parsed JSON, which ignores key order; the raw text pins the order
  // in which the robot gets the keys.
  const auto requests = peer.Requests();
  EXPECT_EQ(requests[0]["taskData"], R"({"taskId":"T1","angleYaw":0.5,"pointInfo":1,"posX":1,"posY":2,"posZ":0,"speed":1})");
  for (const json& r : requests) {
    EXPECT_EQ(r["clientId"], "tolvane");
    EXPECT_EQ(r["data"], "{}");
    EXPECT_EQ(r["async"], false);
    // A point request carries a fixed serviceName, whatever service it is sent to; an action
    // request repeats its service there.
    EXPECT_EQ(r["serviceName"], r["service"] == startName ? "tolvane_nav" : r["service"]);
  }

  ASSERT_EQ(frames.size(), 3u);
  // The event returns the point's actions whole, even the ignored "list", but not the "extra" key.
  // Inside the actions the keys are in alphabetical order, as nlohmann::json keeps them.
  EXPECT_EQ(frames[0], PointEventText("T1",
                                      ItemText(1, "T1",
                                               R"([{"interlist":[{"data":{"leg":1,"opt":"on"},"messageType":")" + lampName + R"("}],)"
                                               R"("list":[{"data":{"opt":"ignored"},"messageType":")" + lampName + R"("}]},)"
                                               R"({"afterlist":[{"data":{"at":1,"opt":"grab"},"messageType":")" + lampName + R"("}]}])"),
                                      R"({"k":1})"));
  EXPECT_EQ(frames[1], PointEventText("T1",
                                      ItemText(2, "T1",
                                               R"([{"list":[{"data":{"leg":2,"opt":"on"},"messageType":")" + lampName + R"("}]},)"
                                               R"({"afterlist":[{"data":{"at":2,"opt":"grab"},"messageType":")" + lampName + R"("}]}])"),
                                      "{}"));
  EXPECT_EQ(frames[2], PointEventText("T1",
                                      ItemText(3, "T1",
                                               R"([{"afterlist":[{"data":{"at":3,"opt":"grab"},"messageType":")" + lampName + R"("}]},)"
                                               R"({"interlist":[{"data":{"leg":3,"opt":"on"},"messageType":")" + lampName + R"("}]}])"),
                                      "null"));
  // The counts below do not wait, so they rely on this line being logged after the ones they
  // count.
  EXPECT_TRUE(log.WaitFor(
      "nav inter actions discarded for last item (no next nav target): sourcePointInfo=3, taskId=T1"));
  EXPECT_EQ(log.Count("nav inter actions skipped for first item, taskId=T1, targetPointInfo=1"), 1u);
  EXPECT_EQ(log.Count("nav inter actions started: sourcePointInfo=1 -> targetPointInfo=2, taskId=T1, startedCount=1"), 1u);
  EXPECT_EQ(log.Count("nav inter actions stopped: sourcePointInfo=2 -> targetPointInfo=3, taskId=T1"), 1u);
}

// A start whose client cannot be made leaves no client behind, so the next one tries again; a
// point the robot does not answer ends the sequence.
TEST_F(NavTest, StartAfterAFailedCreationAndAPointWithoutReply) {
  // No peer is up yet, so the client cannot be made and the command ends in one failure event.
  Send(Command("start", "T1", List({Point(1)})));
  ASSERT_EQ(Frames(1, 60s),
            std::vector<std::string>{
                R"({"messageType":"Action_Nav_Event","code":1001,"message":"topic not create","taskId":"T1","taskOpt":"start","data":{}})"});
  EXPECT_TRUE(log.WaitFor("create nav start topic failed, err: topic not create"));

  // The first point is answered, the second gets no reply and runs into the request time-out.
  support::RobotPeer peer(
      Services({{startName, json::array({json::object(), {{"reply", false}}})}, {lampName, json::object()}}));
  // No points: no request and no event, and no sequence left running.
  Send(Command("start", "T2", json::array()));
  // Shared by points 1 and 2, so that a grab sent after the failed point 2 would show up as a
  // second one.
  const json after = Group("afterlist", {Action(lampName, {{"opt", "grab"}})});
  const json a = Point(1, List({Group("interlist", {Action(lampName, {{"opt", "on"}})}), after}));
  Send(Command("start", "T3", List({a, Point(2, List({after})), Point(3)})));

  // Room for a failed attempt or two on a loaded machine.
  const auto frames = Frames(3, 60s);
  // The first frame is still T1's failure, so T3's two events are at 1 and 2; one from T2 would
  // shift them.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json::parse(frames[1])["taskId"], "T3");
  EXPECT_EQ(json::parse(frames[1])["code"], 0);
  EXPECT_EQ(frames[2], R"({"messageType":"Action_Nav_Event","code":1001,"message":"","taskId":"T3","taskOpt":"start","data":{}})");
  // The requests are read below without another wait, so the "off" must have gone out by now.
  ASSERT_TRUE(log.WaitFor("nav inter actions stopped after nav error: sourcePointInfo=1 -> targetPointInfo=2, taskId=T3"));
  const std::vector<Seen> want = {
      {startName, PointRequest(1, "T3")}, {lampName, {{"opt", "grab"}}}, {lampName, {{"opt", "on"}}},
      {startName, PointRequest(2, "T3")}, {lampName, {{"opt", "off"}}},
  };
  // The failure still ends the running in-between action, but point 2's grab and point 3 are not
  // sent. The exact match also shows that T2 sent nothing.
  EXPECT_EQ(SeenBy(peer), want);
  // Logged right after the event.
  EXPECT_TRUE(support::WaitUntil([&] {
    const auto lines = log.Messages();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
             // The literal is split before "data" because a hex escape takes in every hex digit
             // that follows, and "da" would count as such.
             return m.starts_with("nav start item failed: {TaskId:T3 AngleYaw:0.5 PointInfo:2 ") &&
                    m.ends_with("}, err: \xef\xbc\x8c" "data:map[]");
           }) == 1;
  }));
  EXPECT_EQ(log.Count("nav inter actions discarded for last item (no next nav target): sourcePointInfo=2, taskId=T3"), 0u);
}

}  // namespace
}  // namespace nav_test
