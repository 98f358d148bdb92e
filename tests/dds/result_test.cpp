// Task outcomes as platform events, through the real platform link to the stand-in platform.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ws_message.hpp"
#include "dds/result.hpp"
#include "server/link_fixture.hpp"
#include "tovra/context.hpp"

namespace {

using tovra::Value;

// Checks the JSON text that dds::SendResult puts on the process's current link, comparing whole
// frames or picking out one key. SetUp starts that link and waits until the platform has its
// connection, so that no test sends before there is somewhere to send to. A test then calls
// SendResult, which is given no link, and reads the arrived frames back from platform_. TearDown
// stops the link that SetUp stored in link_.
class ResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  void TearDown() override {
    server_test::StopCurrentLink(link_);
  }

  // Declared first, so it is built before the context and the link pointer and destroyed after
  // both.
  support::Platform platform_{server_test::PlatformFor()};
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<server::Server> link_;
};

TEST_F(ResultTest, EventCarriesTheTaskOfTheCommandAndTheOutcome) {
  struct Case {
    const char* name;
    Value msg;
    std::optional<tovra::Error> err;
    const char* want;
  };
  // An empty error is still an error: Error("") gives code 1001 with an empty message, while
  // nullopt gives code 0. Task keys that are missing or no strings become "", so the number 42 is
  // not turned into "42".
  const Case cases[] = {
      {"failed task", {{"taskId", "42"}, {"taskOpt", "start"}, {"name", "n"}}, tovra::Error("boom"),
       R"({"messageType":"Action_Nav_Event","code":1001,"message":"boom","taskId":"42","taskOpt":"start","data":{"p":1}})"},
      {"task done", {{"taskId", "7"}, {"taskOpt", "stop"}}, std::nullopt,
       R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"7","taskOpt":"stop","data":{"p":1}})"},
      {"numeric task id", {{"taskId", 42}, {"taskOpt", "start"}}, std::nullopt,
       R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"","taskOpt":"","data":{"p":1}})"},
      {"data that is no object", "text", tovra::Error(""),
       R"({"messageType":"Action_Nav_Event","code":1001,"message":"","taskId":"","taskOpt":"","data":{"p":1}})"},
  };
  const Value data = {{"p", 1}};
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dds::SendResult(c.msg, "Action_Nav_Event", c.err, data);
    // The platform keeps earlier frames, so the wait is for the running total: the third case
    // waits for 3 frames and looks at the last.
    auto frames = platform_.WaitForFrames(++sent);
    ASSERT_EQ(frames.size(), sent);
    EXPECT_EQ(frames.back().data, c.want);
  }
}

TEST_F(ResultTest, RecordsAsCommandAndData) {
  app::DDSWSRequestData msg{.Name = "n", .TaskOpt = "start", .TaskId = "9"};
  app::DDSWSRequestData data{.Name = "x", .TaskOpt = "", .TaskId = ""};
  // The envelope takes 9 and start from the command record, while the empty task keys of the data
  // record stay inside "data".
  dds::SendResult(msg, "Action_Maps_Event", std::nullopt, data);
  auto frames = platform_.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data,
            R"({"messageType":"Action_Maps_Event","code":0,"message":"","taskId":"9","taskOpt":"start",)"
            R"("data":{"name":"x","taskOpt":"","taskId":""}})");
}

TEST_F(ResultTest, NothingIsSentWithoutALink) {
  server::SetCurrent(nullptr);
  dds::SendResult(Value{{"taskId", "1"}}, "Action_Nav_Event", std::nullopt, Value());
  // link_ kept the server alive meanwhile, so the same link serves again. A first event that was
  // queued instead of dropped would show up as an extra frame or in place of task 2.
  server::SetCurrent(link_);
  dds::SendResult(Value{{"taskId", "2"}}, "Action_Nav_Event", std::nullopt, Value());
  auto frames = platform_.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].data.find(R"("taskId":"2")"), std::string::npos);
}

}  // namespace
