// Alarm actions through the real libQuorrel at robot_peer: the exact requests, which actions
// run, and each way an action fails.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarmaction/manager.hpp"
#include "engine/engine.hpp"
#include "engine/loaded_engine.hpp"
#include "support/dds_env.hpp"
#include "support/log_capture.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using engine_test::LoadedEngine;
using alarmaction::ActionItem;
using alarmaction::Strategy;
using nlohmann::json;

// A peer script: each service answers every request with its reply.
json Services(std::initializer_list<std::pair<std::string, json>> replies) {
  // Starting from an explicit object keeps an empty list as {}, where a default json value would
  // be null. A name listed twice keeps its last reply.
  json services = json::object();
  for (const auto& [name, reply] : replies) services[name] = reply;
  return {{"services", services}};
}

// The id 41 and camera 3 reappear inside the expected log texts, so a change here has to be made
// there too.
model::AiAlarmData Alarm(std::int64_t type, std::int64_t id = 41) {
  model::AiAlarmData a;
  a.ID = id;
  a.CameraID = 3;
  a.AlarmType = type;
  return a;
}

class ExecutorTest : public testing::Test {
 protected:
  // The store file lies in the fixture's own folder, so a test begins with no strategies but the
  // ones it passes. A test that passes its own engine declares it before the manager, so that it
  // is destroyed after it.
  std::shared_ptr<alarmaction::Manager> Manager(const std::vector<Strategy>& strategies,
                                                engine::Engine& engine = LoadedEngine()) {
    auto made = alarmaction::NewManager((dir_ / "alarm_strategies.json").string(), engine);
    EXPECT_TRUE(made) << made.error().Text();
    for (const Strategy& s : strategies) EXPECT_TRUE((*made)->UpsertStrategy(s));
    return *made;
  }

  // gtest builds a new fixture for each test, so files and log counts do not carry over from one
  // test to the next.
  support::TempDir dir_;
  support::LogCapture log_;
};

// Matching is by strategy, not by action: one action of type 5 is enough for "fire", and then its
// type 7 horn runs as well. The third action is disabled and is skipped, and "other" names only
// type 8, so two requests are expected.
TEST_F(ExecutorTest, SendsEveryActionOfTheMatchingStrategies) {
  const std::string light = support::UniqueDdsName("alarm_light");
  const std::string horn = support::UniqueDdsName("alarm_horn");
  support::RobotPeer peer(Services({{light, {{"message", "on"}}}, {horn, {{"message", "loud"}}}}));
  auto manager = Manager({
      {.StrategyId = "fire",
       .TriggerAction = {{.MessageType = light, .Opt = "start", .Type = 5,
                          .Data = tovra::Value::parse(R"({"z":[1,2.5],"a":{"y":true,"b":"<x>"}})")},
                         {.MessageType = horn, .Type = 7, .Data = "beep", .Timeout = 30},
                         {.MessageType = light, .Type = 5, .Data = 1, .Enabled = false}}},
      {.StrategyId = "other", .TriggerAction = {{.MessageType = horn, .Type = 8, .Data = 2}}},
  });
  const auto before = std::chrono::system_clock::now();
  const model::AiAlarmData alarm = Alarm(5);
  ASSERT_TRUE(manager->HandleAlarm(&alarm));

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The cast drops the part below a millisecond, so a request stamped within the same millisecond
  // as `before` still passes the lower bound.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  for (auto& r : requests) {
    EXPECT_GE(r["timestamp"].get<std::int64_t>(), ms);
    EXPECT_LT(r["timestamp"].get<std::int64_t>(), ms + 60000);
    // The stamp differs on each run. With it gone, the rest can be compared as whole objects,
    // which also catches a member too many.
    r.erase("timestamp");
  }
  EXPECT_EQ(requests[0], json({{"async", false}, {"clientId", "tolvane"}, {"data", "{}"}, {"service", light},
                               {"serviceName", light},
                               {"taskData", R"({"a":{"b":"\u003cx\u003e","y":true},"z":[1,2.5]})"}}));
  // A plain string is encoded as JSON too, so beep travels with its quotes.
  EXPECT_EQ(requests[1], json({{"async", false}, {"clientId", "tolvane"}, {"data", "{}"}, {"service", horn},
                               {"serviceName", horn}, {"taskData", R"("beep")"}}));
  // The time-out stays with the caller's library; the request text shows it.
  for (const auto& [name, timeout] : {std::pair{light, 5184000}, std::pair{horn, 30}}) {
    // The light action sets no Timeout and its request shows 5184000, while the horn's 30 is
    // passed on unchanged.
    const std::string prefix = "alarm action rpc request, strategyId=fire, alarmId=41, topic=" + name + ", request=";
    std::vector<json> sent;
    for (const std::string& m : log_.Messages()) {
      if (m.starts_with(prefix)) sent.push_back(json::parse(m.substr(prefix.size())));
    }
    // The disabled light action would show up here as a second request under the same prefix. The
    // assertion also guards the sent[0] below.
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0]["timeout"], timeout);
    // timeout is one of the seven members here, although the requests compared above carry none.
    EXPECT_EQ(sent[0].size(), 7u);
  }
  // "fire" counts once even though two of its actions name type 5.
  EXPECT_EQ(log_.Count("alarm action manager found 1 matched strategies for alarmId=41, cameraId=3, alarmType=5"), 1u);

  // An alarm no action names: nothing is sent and nothing logged.
  const model::AiAlarmData unmatched = Alarm(6);
  ASSERT_TRUE(manager->HandleAlarm(&unmatched));
  EXPECT_TRUE(manager->HandleAlarm(nullptr));
  // Requests() holds all requests since the peer started, so a total still at 2 means that neither
  // call sent one.
  EXPECT_EQ(peer.Requests().size(), 2u);
  manager->Stop();
}

// Three actions, three outcomes: the first has no Data and fails before sending, the second gets
// no reply, the third succeeds. A failure does not end the run, and the caller gets the error of
// the earliest one.
TEST_F(ExecutorTest, FailuresAreLoggedAndTheFirstIsReturned) {
  const std::string silent = support::UniqueDdsName("alarm_silent");
  const std::string served = support::UniqueDdsName("alarm_served");
  support::RobotPeer peer(Services({{silent, {{"reply", false}}}, {served, {{"message", "ok"}}}}));
  auto manager = Manager({{.StrategyId = "s",
                           .TriggerAction = {{.MessageType = served, .Type = 5},
                                             {.MessageType = silent, .Type = 5, .Data = 1, .Timeout = 1},
                                             {.MessageType = served, .Type = 5, .Data = 1}}}});
  const model::AiAlarmData alarm = Alarm(5);
  auto handled = manager->HandleAlarm(&alarm);
  ASSERT_FALSE(handled);
  // Data is looked at once the client exists.
  EXPECT_EQ(handled.error().Text(), "action data is required");
  EXPECT_EQ(log_.Count("alarm action execute failed, strategyId=s, alarmId=41, messageType=" + served +
                       ", err=action data is required"),
            1u);
  // No reply within the time-out: a failure with an empty text.
  EXPECT_EQ(log_.Count("alarm action execute failed, strategyId=s, alarmId=41, messageType=" + silent + ", err="), 1u);
  // The third action still ran.
  auto requests = peer.Requests();
  // Only the silent and the last action reached the peer. The served name at index 1 also shows
  // that actions run in list order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["service"], served);
  manager->Stop();
}

// One manager handles the same alarm twice, first without a peer and then with one. The action has
// no Data, so the error tells how far it got: the second text can only come up once a client
// exists, which means the first failure was not kept.
TEST_F(ExecutorTest, ServiceMissingIsNotCreatedAndTriedAgainNextAlarm) {
  const std::string late = support::UniqueDdsName("alarm_late");
  auto manager = Manager({{.StrategyId = "s", .TriggerAction = {{.MessageType = late, .Type = 5}}}});
  const model::AiAlarmData alarm = Alarm(5);
  auto first = manager->HandleAlarm(&alarm);
  ASSERT_FALSE(first);
  // The client comes before the data.
  EXPECT_EQ(first.error().Text(), "topic not create");

  support::RobotPeer peer(Services({{late, {{"message", "ok"}}}}));
  auto second = manager->HandleAlarm(&alarm);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "action data is required");
  manager->Stop();
}

TEST_F(ExecutorTest, WithoutTheLibraryNothingIsSent) {
  // This engine has loaded nothing and replaces the fixture's default. The action has its Data, so
  // the missing library is the one thing left to fail.
  engine::Engine unloaded;
  auto manager = Manager({{.StrategyId = "s", .TriggerAction = {{.MessageType = "light", .Type = 5, .Data = 1}}}},
                         unloaded);
  const model::AiAlarmData alarm = Alarm(5);
  auto handled = manager->HandleAlarm(&alarm);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Text(), "quorrel not init");
}

// Stop comes from one thread while HandleAlarm waits on another for a reply held back 1500 ms.
// Stop must return without waiting for that reply, and a second Stop must do no harm.
TEST_F(ExecutorTest, StopWhileAReplyIsAwaited) {
  const std::string slow = support::UniqueDdsName("alarm_slow");
  support::RobotPeer peer(Services({{slow, {{"message", "late"}, {"delayMs", 1500}}}}));
  auto manager = Manager({{.StrategyId = "s", .TriggerAction = {{.MessageType = slow, .Type = 5, .Data = 1}}}});
  const model::AiAlarmData alarm = Alarm(5);
  // The lambda refers to locals of the test. The future from std::async blocks in its destructor
  // and is declared after them, so even an early return from a failed assertion joins the thread
  // while they still exist.
  auto running = std::async(std::launch::async, [&] { return manager->HandleAlarm(&alarm); });
  // Without this wait Stop could come before the request was sent, and the test would no longer
  // cover a pending reply.
  ASSERT_TRUE(peer.WaitForRequests(1, 30s));
  const auto start = std::chrono::steady_clock::now();
  manager->Stop();
  manager->Stop();
  // The limit lies below the 1500 ms delay, so a Stop that sat out the reply would normally exceed
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The interrupted call has to come back, but its result is left open: success and failure are
  // both accepted.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  (void)running.get();

  // Stopped for good: no new client is made.
  auto after = manager->HandleAlarm(&alarm);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "alarm action executor stopped");
  // The total is still the one request from before Stop, so the refused alarm reached no service.
  EXPECT_EQ(peer.Requests().size(), 1u);
}

}  // namespace
