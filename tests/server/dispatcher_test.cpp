/*
 * Drives a real link against a local platform and checks how incoming frames are handed to
 * handlers and answered. The fixture publishes the configuration first, then RunLink connects
 * without opening dispatch, so a test decides what is registered, sent or cancelled before
 * StartDispatch. Recorder handlers keep the calls they get, and their reply or exception decides
 * the acknowledgement. Acknowledgements carry no id, so they are matched to frames by arrival
 * order. The last test needs no link and checks how the platform address is built.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/ws_message.hpp"
#include "link_fixture.hpp"
#include "support/log_capture.hpp"
#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;
using server_test::Recorder;
using support::Platform;

constexpr const char* kSuccess = R"({"code":0,"message":"success"})";

class DispatcherTest : public ::testing::Test {
 protected:
  // The platform must exist before Configure, which writes its address into the configuration the
  // link dials.
  DispatcherTest() : platform_(server_test::PlatformFor()) { server_test::Configure(platform_); }

  // Runs the link; the dispatcher waits for StartDispatch.
  void RunLink() {
    server_ = server::NewServer(ctx_, server_test::FastLink());
    server_->Run();
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }

  void TearDown() override {
    // server_ is null when a test ends before RunLink has created it. Stopping here comes before
    // the members are destroyed, so the platform is still there while the link closes.
    if (server_) server_->Stop();
  }

  // The link runs under this context, so cancelling it reaches the dispatcher. server_ is declared
  // last and is released first.
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  Platform platform_;
  std::shared_ptr<server::Server> server_;
};

TEST_F(DispatcherTest, AnswersEveryFrameInArrivalOrder) {
  // Capturing starts before RunLink, because the connecting lines counted below are logged while
  // the link dials.
  support::LogCapture log;
  auto nav = std::make_shared<Recorder>();
  auto failing = std::make_shared<Recorder>(
      [](const std::string&, const tovra::Value&) { return tovra::Fail("bad <point> & \"id\""); });
  auto throwing = std::make_shared<Recorder>(
      [](const std::string&, const tovra::Value&) -> tovra::Status { throw std::runtime_error("handler broke"); });
  RunLink();
  server_->RegisterMessage("Action_NAV_Command", nav);
  server_->RegisterMessage("alarm_rule_sync", failing);
  server_->RegisterMessage("person_sync_all", throwing);
  server_->StartDispatch();

  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    std::string ack;  // exact, or empty: code 1 with the decoder's text
  };
  // A type without a handler is acknowledged as success; code 1 comes from frames that cannot be
  // decoded and from handlers that fail or throw. The nav handler is reached by cases 0, 4 and 8
  // only: case 3 differs in letter case, which matters for the type's value but not for the key
  // "messageType".
  const Case cases[] = {
      {"handled", R"({"messageType":"Action_NAV_Command","data":{"taskId":"7","n":1}})", false, kSuccess},
      {"no handler", R"({"messageType":"Action_Unknown","data":1})", false, kSuccess},
      {"not JSON", "hello", false, ""},
      {"type compared exactly", R"({"messageType":"action_nav_command","data":{}})", false, kSuccess},
      {"key in other letter case, no data", R"({"MessageType":"Action_NAV_Command"})", false, kSuccess},
      {"handler error, escaped", R"({"messageType":"alarm_rule_sync","data":[]})", false,
       R"({"code":1,"message":"bad \u003cpoint\u003e \u0026 \"id\""})"},
      {"an array", "[1,2]", false, ""},
      {"type not text", R"({"messageType":5})", false, ""},
      {"binary frame decoded the same", R"({"messageType":"Action_NAV_Command","data":"b"})", true, kSuccess},
      {"handler throws", R"({"messageType":"person_sync_all","data":null})", false,
       R"({"code":1,"message":"handler broke"})"},
      {"still dispatching after that", R"({"messageType":"Action_Unknown"})", false, kSuccess},
  };
  // The frames are all sent before an acknowledgement is awaited, so they can queue up and the
  // order of the answers is really tested.
  for (const auto& c : cases) ASSERT_TRUE(c.binary ? platform_.SendBinary(c.frame) : platform_.SendText(c.frame));

  auto acks = platform_.WaitForFrames(std::size(cases));
  // Fatal, because the loop below indexes acks by case number.
  ASSERT_EQ(acks.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(acks[i].text);
    if (!cases[i].ack.empty()) {
      EXPECT_EQ(acks[i].data, cases[i].ack);
      continue;
    }
    const std::string prefix = R"({"code":1,"message":")";
    ASSERT_EQ(acks[i].data.rfind(prefix, 0), 0u) << acks[i].data;
    // The closing quote and brace take two characters, so anything longer than prefix plus 2 has a
    // message that is not empty.
    EXPECT_GT(acks[i].data.size(), prefix.size() + 2) << "the decoder's text is missing";
  }

  auto calls = nav->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.topic, "Action_NAV_Command");
  EXPECT_EQ(calls[0].msg, tovra::Value::parse(R"({"taskId":"7","n":1})"));
  // The comparison above would also accept an integer, since 1 and 1.0 compare equal in this JSON
  // type; the stored kind has to be checked by itself.
  EXPECT_TRUE(calls[0].msg["n"].is_number_float());  // untyped numbers travel as doubles
  // A frame without "data" reaches the handler as null.
  EXPECT_TRUE(calls[1].msg.is_null());
  EXPECT_EQ(calls[2].msg, tovra::Value("b"));
  EXPECT_EQ(failing->Calls().size(), 1u);
  EXPECT_EQ(throwing->Calls().size(), 1u);

  const std::string table = "[Action_NAV_Command alarm_rule_sync person_sync_all]";
  const std::string url = platform_.Url("/api/ws/SN1");
  EXPECT_EQ(log.Count("connecting to WebSocket server: " + url), 2u);  // the link's line and the client's
  // Another task writes this line, so it may come after the acknowledgements; it is waited for
  // rather than counted.
  EXPECT_TRUE(log.WaitFor("connected to WebSocket server"));           // the notice task
  // The number after the colon is the WebSocket message type, 1 for text and 2 for binary.
  // cases[0] and cases[8] are picked by position, so a case inserted before them shifts these
  // checks.
  EXPECT_EQ(log.Count("receive message: 1 " + cases[0].frame), 1u);
  EXPECT_EQ(log.Count("receive message: 2 " + cases[8].frame), 1u);
  EXPECT_EQ(log.Count("processMessage: topic=Action_NAV_Command, registered topics=" + table), 3u);
  EXPECT_EQ(log.Count("processMessage: topic=action_nav_command, registered topics=" + table), 1u);
  EXPECT_EQ(log.Count("processMessage: matched topic=Action_NAV_Command, calling ProcessMessage"), 3u);
  // The log keeps the handler's text as it is, while the acknowledgement in case 5 has <, > and &
  // escaped. One failure is logged by two lines that differ in wording.
  EXPECT_EQ(log.Count("processMessage error: bad <point> & \"id\""), 1u);
  EXPECT_EQ(log.Count("process message error: bad <point> & \"id\""), 1u);
}

TEST_F(DispatcherTest, TakesNoFrameBeforeTheTableIsComplete) {
  RunLink();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(platform_.SendText(R"({"messageType":"late","data":)" + std::to_string(i) + "}"));
  }
  // Gives a dispatcher that did not wait for the gate time to answer. Such an answer would be
  // success, as "late" has no handler yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform_.Frames().empty());

  // Registered after the frames arrived, before the gate opens: every frame sees it.
  auto late = std::make_shared<Recorder>([](const std::string&, const tovra::Value&) { return tovra::Fail("late"); });
  server_->RegisterMessage("late", late);
  server_->StartDispatch();
  auto acks = platform_.WaitForFrames(3);
  EXPECT_EQ(server_test::Texts(acks), std::vector<std::string>(3, R"({"code":1,"message":"late"})"));
  auto calls = late->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The data 0, 1, 2 shows that the waiting frames kept their order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].msg, tovra::Value(i));
}

TEST_F(DispatcherTest, CancellationLeavesQueuedFramesUnanswered) {
  auto handler = std::make_shared<Recorder>();
  RunLink();
  server_->RegisterMessage("Action_NAV_Command", handler);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform_.SendText(R"({"messageType":"Action_NAV_Command"})"));
  // Lets the frames reach the link's queue before the cancellation; otherwise the test could pass
  // without anything queued.
  std::this_thread::sleep_for(100ms);
  ctx_->Cancel();
  // The gate opens on a context that is already cancelled, so the dispatcher must end without
  // taking the queued frames.
  server_->StartDispatch();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform_.Frames().empty());
  EXPECT_TRUE(handler->Calls().empty());

  // Events still go out until Stop.
  server_->SendResult(app::DDSWSResponse{.MessageType = "Action_Nav_Event", .Code = 0, .TaskId = "42"});
  auto frames = platform_.WaitForFrames(1);
  EXPECT_EQ(server_test::Texts(frames),
            std::vector<std::string>{
                R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"42","taskOpt":"","data":null})"});
}

TEST_F(DispatcherTest, FramesFromManyTasksStayWhole) {
  // The 1 ms per command stretches the acknowledgements over time, so they overlap with the events
  // of the sender threads.
  auto slow = std::make_shared<Recorder>([](const std::string&, const tovra::Value&) {
    std::this_thread::sleep_for(1ms);
    return tovra::Status{};
  });
  RunLink();
  server_->RegisterMessage("Action_NAV_Command", slow);
  server_->StartDispatch();

  // 4 senders with 25 events each and 25 commands make 125 frames.
  constexpr int kSenders = 4, kEach = 25, kCommands = 25;
  std::vector<std::jthread> senders;
  for (int t = 0; t < kSenders; ++t) {
    // t is captured by value because the loop changes it while the threads run. Long messages of
    // one letter per sender make a mixed-up frame likely to show.
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        server_->SendResult(app::DDSWSResponse{.MessageType = "Action_Nav_Event",
                                               .Message = std::string(3000, 'a' + t),
                                               .TaskId = std::to_string(t * 100 + i)});
      }
    });
  }
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(platform_.SendText(R"({"messageType":"Action_NAV_Command"})"));
  // Destroying a jthread joins it, so the events have been handed to the link before the frames
  // are counted.
  senders.clear();

  auto frames = platform_.WaitForFrames(kSenders * kEach + kCommands);
  ASSERT_EQ(frames.size(), std::size_t{kSenders * kEach + kCommands});
  int acks = 0, events = 0;
  for (const auto& f : frames) {
    // With exceptions off, a broken frame gives a discarded value, which the next line reports
    // with its beginning.
    auto v = tovra::Value::parse(f.data, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << f.data.substr(0, 80);
    // Events carry a messageType and acknowledgements do not, which tells the two apart.
    if (v.contains("messageType")) {
      ++events;
      EXPECT_EQ(v["message"].get<std::string>().size(), 3000u);
    } else {
      ++acks;
      EXPECT_EQ(f.data, kSuccess);
    }
  }
  EXPECT_EQ(acks, kCommands);
  EXPECT_EQ(events, kSenders * kEach);
}

TEST(PlatformURLTest, PutsTheSerialNumberInPlaceOfTheFirstPlaceholder) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ws://127.0.0.1:18480/api/ws/%s", "SN1", "ws://127.0.0.1:18480/api/ws/SN1"},
      {"wss://p.example/ws?sn=%s&x=1", "SN-9", "wss://p.example/ws?sn=SN-9&x=1"},
      {"ws://h/%2Fpath/%s", "SN1", "ws://h/%2Fpath/SN1"},  // other "%" are not directives
      {"ws://h/%d/%s/%s", "SN1", "ws://h/%d/SN1/%s"},
      {"ws://h/fixed", "SN1", "ws://h/fixed"},
      {"ws://h/%s", "%s%d", "ws://h/%s%d"},  // the serial number is text too
  };
  for (const auto& [address, serial, want] : cases) EXPECT_EQ(server::PlatformURL(address, serial), want) << address;
}

}  // namespace
