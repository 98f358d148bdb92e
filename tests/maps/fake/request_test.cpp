// Map commands on the scripted stand-in of libQuorrel: the request text as the library gets
// it, failed replies and failed creations of the client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake/fake_fixture.hpp"
#include "maps/maps_server.hpp"
#include "server/link_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::Value;

class MapsFakeTest : public fake::FakeBridge {
 protected:
  void SetUp() override {
    FakeBridge::SetUp();
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  void TearDown() override {
    maps_->Stop();
    server_test::StopCurrentLink(link_);
  }
  // A whole reply as the library writes it.
  void SetReply(bool result, int code, const std::string& message, const std::string& taskResult) {
    // The command's task runs beside the test, so the reply is changed under the mutex that also
    // guards lastRequest and calls.
    std::lock_guard lock(lib_->mu);
    // taskResult is a text inside the JSON: "{}" arrives as a quoted string of two characters that
    // has to be parsed a second time, not as an object.
    lib_->reply = nlohmann::json{{"code", code},         {"message", message},       {"result", result},
                                 {"serverId", "robot"}, {"taskResult", taskResult}, {"timestamp", 1}}
                      .dump();
  }
  // Sends the command and waits until its task logged `last`.
  void Run(const Value& data, const std::string& last) {
    // Counted before sending, because a line equal to `last` may already stand in the log from an
    // earlier command; only one more than that proves that this command got there.
    const std::size_t before = log_.Count(last);
    ASSERT_TRUE(maps_->ProcessMessage("Action_MAP_Command", data).has_value());
    ASSERT_TRUE(log_.WaitFor(last, before + 1, 10s)) << last;
  }

  support::LogCapture log_;
  support::Platform platform_{server_test::PlatformFor()};
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  // Members are initialised in the order they are written, so ctx_ must stay above maps_, whose
  // initialiser takes it.
  std::shared_ptr<server::Server> link_;
  std::shared_ptr<maps::MapsServer> maps_ = maps::NewMapsServer(ctx_, engine_);
};

TEST_F(MapsFakeTest, RequestWaitsSixtyDays) {
  SetReply(true, 0, "", "");
  Run({{"taskId", "t"}, {"taskOpt", "Mapping_Start"}}, "receive maps request: {Name: TaskId:t MapId: TaskOpt:Mapping_Start}");
  std::lock_guard lock(lib_->mu);
  const json req = json::parse(lib_->lastRequest);
  // Sixty days in seconds: 60 * 86400 = 5184000.
  EXPECT_EQ(req["timeout"], 5184000);
  EXPECT_EQ(req["clientId"], "tolvane");
  EXPECT_EQ(req["taskData"], R"({"taskId":"t","taskOpt":"Mapping_Start"})");
}

TEST_F(MapsFakeTest, FailedRepliesAndDataThatIsNoMapCommandSendNoEvent) {
  SetReply(false, 1000, "busy", "");
  Run({{"taskId", "t"}, {"taskOpt", "Mapping_Stop"}}, "maps request failed, message: busy");
  SetReply(false, 0, "", "");  // a time-out: empty fields
  Run({{"taskId", "t"}, {"taskOpt", "Mapping_Stop"}}, "maps request failed, message: ");
  // Still sent to the robot; the reply is only logged.
  SetReply(true, 0, "", "{}");
  // The number in taskId does not fit the text field, yet the request goes out with the 5
  // unchanged, as the check of taskData below shows.
  Run({{"taskId", 5}, {"taskOpt", "Mapping_Stop"}},
      "receive maps error: json: cannot unmarshal number into field mapInfo.taskId of type string");
  {
    std::lock_guard lock(lib_->mu);
    EXPECT_EQ(json::parse(lib_->lastRequest)["taskData"], R"({"taskId":5,"taskOpt":"Mapping_Stop"})");
  }
  Run("text", "receive maps error: json: cannot unmarshal string into value of type maps.mapInfo");
  EXPECT_TRUE(platform_.Frames().empty());
}

TEST_F(MapsFakeTest, AFailedCreationIsTriedAgainByTheNextCall) {
  SetReply(true, 0, "", "");  // the event then has {} as data
  // One call makes three attempts before it gives up: command a uses up the three failures, which
  // leaves creates at 3, and MappingChange the next three, which leaves it at 6. The seventh
  // attempt succeeds for command b, and its client serves the later MappingChange too.
  lib_->failCreates = 3;
  Run({{"taskId", "a"}, {"taskOpt", "Mapping_Stop"}}, "create maps topic failed, err: topic not create");
  EXPECT_EQ(lib_->creates[fake::kClient], 3);
  lib_->failCreates = 3;
  const tovra::Status change = maps_->MappingChange("m");
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error().Text(), "topic not create");
  EXPECT_EQ(lib_->creates[fake::kClient], 6);

  Run({{"taskId", "b"}, {"taskOpt", "Mapping_Stop"}}, "receive maps request: {Name: TaskId:b MapId: TaskOpt:Mapping_Stop}");
  ASSERT_TRUE(maps_->MappingChange("m").has_value());
  EXPECT_EQ(lib_->creates[fake::kClient], 7);  // the client stays
  {
    std::lock_guard lock(lib_->mu);
    // Only command b and the second MappingChange reached the library; the calls that got no
    // client sent no request.
    EXPECT_EQ(lib_->calls, 2);
  }
  const auto frames = platform_.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0].data)["taskId"], "b");
}

TEST_F(MapsFakeTest, NoClientIsMadeOnceShutDownBegan) {
  SetReply(true, 0, "", "");
  // Cancelled before the command is sent, so the task ends with the context's error and not one
  // creation is attempted.
  ctx_->Cancel();
  Run({{"taskId", "a"}, {"taskOpt", "Mapping_Stop"}}, "create maps topic failed, err: context canceled");
  EXPECT_EQ(lib_->creates[fake::kClient], 0);
}

}  // namespace
