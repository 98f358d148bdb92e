// "alarm_rule_sync" through the real platform link: each accepted form of the data, each
// option and each failure, with the event, the acknowledgement and both files after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alarmaction/manager.hpp"
#include "server/link_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;

// Frames are compared as whole strings, so key order and spacing here are part of the expectation.
constexpr const char* kSuccess = R"({"code":0,"message":"success"})";

// Builds the expected event by joining strings. `data` goes in unquoted, so it must already be
// JSON, and `message` is not escaped, so a text with a quote or backslash in it would give a
// broken expectation. The field order is fixed because the test compares text, not parsed values.
std::string Event(int code, const std::string& message, const std::string& taskId, const std::string& taskOpt,
                  const std::string& data) {
  return R"({"messageType":"Action_Alarm_Strategy_Event","code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"(","taskId":")" + taskId + R"(","taskOpt":")" + taskOpt + R"(","data":)" + data + "}";
}
// The acknowledgement of a failure carries code 1, while the event for the same failure carries
// 1001; the message text is the same in both.
std::string Ack(const std::string& error) { return R"({"code":1,"message":")" + error + R"("})"; }

class SyncTest : public testing::Test {
 protected:
  // The config copy is taken after Configure, so settings made there are kept and the export path
  // is added on top. `dir_` is declared before `platform_` and already exists when the body uses
  // it.
  SyncTest() : platform_(server_test::PlatformFor()) {
    server_test::Configure(platform_);
    auto cfg = std::make_shared<config::Config>(*config::Cfg());
    cfg->AlarmConfigPath = (dir_ / "export").string();
    config::SetCfg(cfg);
  }

  // Brings the link up in the order the messages need: the manager first, then a running server
  // with one open connection, then the handler, then dispatch. An assertion that fails in here
  // keeps the test body from running.
  void SetUp() override {
    auto made = alarmaction::NewManager(strategyFile());
    ASSERT_TRUE(made) << made.error().Text();
    manager_ = *made;
    server_ = server::NewServer(ctx_, server_test::FastLink());
    server::SetCurrent(server_);
    server_->Run();
    ASSERT_TRUE(platform_.WaitForConnections(1));
    // Registered before StartDispatch, so the handler is in place when the first frame is
    // dispatched.
    server_->RegisterMessage("alarm_rule_sync", manager_);
    server_->StartDispatch();
  }
  // The server is stopped while it is still the current one, and the global pointer is cleared
  // afterwards so that the next test does not find this server.
  void TearDown() override {
    server_->Stop();
    server::SetCurrent(nullptr);
  }

  // The strategy file lies in the temporary folder itself and the export one level below it. The
  // last check of the table test and the blocked folder in the export test both depend on this
  // split.
  std::string strategyFile() const { return (dir_ / "alarm_strategies.json").string(); }
  std::string exportFile() const { return (dir_ / "export" / "alarm_actions.json").string(); }

  // Declared first and so destroyed last: the folder outlives the manager and the server, which
  // are released before it.
  support::TempDir dir_;
  support::Platform platform_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<alarmaction::Manager> manager_;
  std::shared_ptr<server::Server> server_;
};

// Sends the cases one after another to a single manager, so the stored strategies carry over. A
// message is expected to give two frames, the event and then the acknowledgement. The option is
// trimmed and lower-cased before use: " Update " works as "update", and "Remove" is refused with
// its original spelling in the message but comes back as "remove" in the event data.
TEST_F(SyncTest, EachFormOptionAndFailure) {
  struct Case {
    const char* name;
    // Accepted are a flat object, an envelope with the strategy under "data", and one with it
    // under "msg", where strategyOpt may stand outside. A missing strategyOpt stores the strategy
    // like a create and is echoed as an empty string.
    std::string data;       // the frame's "data"
    // Empty marks the one case whose error text comes from the decoder; the loop then builds both
    // expected frames from `arrayError`.
    std::string event;      // exact
    std::string ack;        // exact
    // Joined with one blank in file order. An update keeps its place: "a" stays ahead of "b" after
    // the "msg" case.
    std::string ids;        // strategy ids in the file afterwards
    // A query changes no strategy but still writes the export; a refused message writes none.
    std::string exported;   // the export afterwards, compact; empty: none written by this case
  };
  // Earlier cases set up later ones.
  const std::vector<Case> cases = {
      {"flat",
       R"({"taskId":"t1","taskOpt":"o1","strategyOpt":"create","strategyName":"N","strategyId":"a",)"
       R"("triggerAction":[{"messageType":"m","type":5,"data":{"k":1}}]})",
       Event(0, "", "t1", "o1", R"({"strategyId":"a","strategyOpt":"create"})"), kSuccess, "a",
       R"([{"messageType":"m","opt":"","type":5,"data":{"k":1}}])"},
      {"envelope",
       R"({"taskId":"t2","messageType":"x","data":{"strategyOpt":"create","strategyId":"b",)"
       R"("triggerAction":[{"messageType":"n","type":7,"data":2}]}})",
       Event(0, "", "t2", "", R"({"strategyId":"b","strategyOpt":"create"})"), kSuccess, "a b",
       R"([{"messageType":"m","opt":"","type":5,"data":{"k":1}},{"messageType":"n","opt":"","type":7,"data":2}])"},
      {"msg",
       R"({"strategyOpt":"update","msg":{"strategyId":"a","strategyName":"N2","triggerAction":[{"messageType":"m2","opt":" ON ","type":5,"data":1}]}})",
       Event(0, "", "", "", R"({"strategyId":"a","strategyOpt":"update"})"), kSuccess, "a b",
       R"([{"messageType":"m2","opt":"on","type":5,"data":1},{"messageType":"n","opt":"","type":7,"data":2}])"},
      {"no strategyOpt", R"({"strategyId":"c","triggerAction":[{"messageType":"o","timeout":30}]})",
       Event(0, "", "", "", R"({"strategyId":"c","strategyOpt":""})"), kSuccess, "a b c",
       R"([{"messageType":"m2","opt":"on","type":5,"data":1},{"messageType":"n","opt":"","type":7,"data":2},)"
       R"({"messageType":"o","opt":"","type":0,"data":null,"timeout":30}])"},
      {"Update with blanks", R"({"strategyOpt":" Update ","strategyId":" c ","triggerAction":[{"messageType":"p"}]})",
       Event(0, "", "", "", R"({"strategyId":" c ","strategyOpt":"update"})"), kSuccess, "a b c",
       R"([{"messageType":"m2","opt":"on","type":5,"data":1},{"messageType":"n","opt":"","type":7,"data":2},)"
       R"({"messageType":"p","opt":"","type":0,"data":null}])"},
      {"query", R"({"strategyOpt":"QUERY","strategyId":"zz"})",
       Event(0, "", "", "", R"({"strategyId":"zz","strategyOpt":"query"})"), kSuccess, "a b c",
       R"([{"messageType":"m2","opt":"on","type":5,"data":1},{"messageType":"n","opt":"","type":7,"data":2},)"
       R"({"messageType":"p","opt":"","type":0,"data":null}])"},
      {"delete", R"({"strategyOpt":"delete","strategyId":"b"})",
       Event(0, "", "", "", R"({"strategyId":"b","strategyOpt":"delete"})"), kSuccess, "a c",
       R"([{"messageType":"m2","opt":"on","type":5,"data":1},{"messageType":"p","opt":"","type":0,"data":null}])"},
      {"delete unknown id", R"({"taskId":"t9","strategyOpt":"delete","strategyId":"nope"})",
       Event(1001, "strategyId not found: nope", "t9", "", R"({"strategyId":"nope","strategyOpt":"delete"})"),
       Ack("strategyId not found: nope"), "a c", ""},
      {"remove", R"({"strategyOpt":"Remove","strategyId":"q","triggerAction":[{"messageType":"m"}]})",
       Event(1001, "invalid strategyOpt: Remove", "", "", R"({"strategyId":"q","strategyOpt":"remove"})"),
       Ack("invalid strategyOpt: Remove"), "a c", ""},
      {"array", "[1,2]", "", "", "a c", ""},
      {"no id", R"({"strategyOpt":"create","strategyId":"  ","triggerAction":[{"messageType":"m"}]})",
       Event(1001, "strategyId is required", "", "", R"({"strategyId":"  ","strategyOpt":"create"})"),
       Ack("strategyId is required"), "a c", ""},
      {"no action", R"({"strategyOpt":"create","strategyId":"d"})",
       Event(1001, "triggerAction is required", "", "", R"({"strategyId":"d","strategyOpt":"create"})"),
       Ack("triggerAction is required"), "a c", ""},
      {"action without messageType",
       R"({"strategyOpt":"create","strategyId":"d","triggerAction":[{"messageType":"m"},{"type":1}]})",
       Event(1001, "triggerAction[1].messageType is required", "", "",
             R"({"strategyId":"d","strategyOpt":"create"})"),
       Ack("triggerAction[1].messageType is required"), "a c", ""},
  };

  // The decoder's own text for data that is no object.
  alarmaction::managerProcessMessageRequest probe;
  // Taken from the same decoder and request type at run time, so the test does not pin the
  // wording, only that the text reaches both frames unchanged.
  const std::string arrayError = tovra::Unmarshal("[1,2]", probe).error().Text();
  ASSERT_FALSE(arrayError.empty());

  // Number of frames used up by earlier cases. WaitForFrames counts from the start of the
  // connection: the third case begins with 4, waits for 6, and finds its event at index 4 and its
  // acknowledgement at index 5.
  std::size_t frames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before the message is sent, so a file found afterwards must have been written by
    // this case and not by an earlier one.
    std::filesystem::remove(exportFile());
    ASSERT_TRUE(platform_.SendText(R"({"messageType":"alarm_rule_sync","data":)" + c.data + "}"));
    auto got = platform_.WaitForFrames(frames + 2);
    ASSERT_EQ(got.size(), frames + 2);
    const std::string event = got[frames].data;
    const std::string ack = got[frames + 1].data;
    frames += 2;
    if (c.event.empty()) {
      // Nothing could be decoded from the array, so the task fields are empty and the event data
      // is an empty object without strategyId or strategyOpt.
      EXPECT_EQ(event, Event(1001, arrayError, "", "", "{}"));
      EXPECT_EQ(ack, Ack(arrayError));
    } else {
      EXPECT_EQ(event, c.event);
      EXPECT_EQ(ack, c.ack);
    }

    std::string ids;
    // Read back from disk, so this checks what was saved and not what the manager holds in memory.
    const tovra::Value file = tovra::Value::parse(support::ReadFile(strategyFile()));
    for (const auto& s : file["strategies"]) {
      ids += (ids.empty() ? "" : " ") + s["strategyId"].get<std::string>();
    }
    EXPECT_EQ(ids, c.ids);
    if (c.exported.empty()) {
      EXPECT_FALSE(std::filesystem::exists(exportFile()));
    } else {
      // Compared as parsed values, which ignores layout; the exact bytes are checked once after
      // the loop.
      EXPECT_EQ(tovra::Value::parse(support::ReadFile(exportFile())), tovra::Value::parse(c.exported));
    }
  }

  // Both files in their written form, the export beside no strategy file.
  ASSERT_TRUE(platform_.SendText(R"({"messageType":"alarm_rule_sync","data":{"strategyOpt":"query"}})"));
  // A query without a strategyId is answered too, and it brings back the export that the last,
  // refused case left removed.
  ASSERT_EQ(platform_.WaitForFrames(frames + 2).size(), frames + 2);
  // The action of "p" came with a messageType alone: opt, type and data are filled in as "", 0 and
  // null, while a timeout that was not given is left out.
  EXPECT_EQ(support::ReadFile(exportFile()), R"([
  {
    "messageType": "m2",
    "opt": "on",
    "type": 5,
    "data": 1
  },
  {
    "messageType": "p",
    "opt": "",
    "type": 0,
    "data": null
  }
])");
  // The id sent as " c " is stored trimmed, which is how that update found the existing "c",
  // although the event echoed it with its blanks. The deleted "b" leaves no trace.
  EXPECT_EQ(support::ReadFile(strategyFile()), R"({
  "version": 1,
  "strategies": [
    {
      "strategyName": "N2",
      "strategyId": "a",
      "triggerAction": [
        {
          "messageType": "m2",
          "opt": "on",
          "type": 5,
          "data": 1
        }
      ]
    },
    {
      "strategyName": "",
      "strategyId": "c",
      "triggerAction": [
        {
          "messageType": "p",
          "opt": "",
          "type": 0,
          "data": null
        }
      ]
    }
  ]
})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "export" / "alarm_strategies.json"));
}

// The strategy is accepted even though its export cannot be written: the sender sees success and
// the log holds the only sign of the failure.
TEST_F(SyncTest, ExportFailureIsLoggedOnly) {
  support::LogCapture log;
  // A file where the export folder goes.
  dir_.Write("export", "x");
  ASSERT_TRUE(platform_.SendText(
      R"({"messageType":"alarm_rule_sync","data":{"strategyId":"a","triggerAction":[{"messageType":"m"}]}})"));
  auto got = platform_.WaitForFrames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, kSuccess);
  // A regular file sits at the folder's path, so creating the folder fails with "Not a directory".
  // The count of 1 also shows that the failure is not logged twice.
  EXPECT_EQ(log.Count("saveAlarmActions: mkdir failed: mkdir " + (dir_ / "export").string() + ": Not a directory"), 1u);
  // The action is kept in memory in spite of the failed export.
  EXPECT_EQ(manager_->GetAllActions().size(), 1u);
}

}  // namespace
