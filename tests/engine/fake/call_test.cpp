// Request/reply calls through the bridge, against the scripted library: reply texts, calls
// that take turns, and clients and the library let go while a call still waits.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/dds_message.hpp"
#include "fake/fake_fixture.hpp"

namespace fake {
namespace {

using app::DDSRpcResponse;

// Runs calls on threads of their own and holds them inside the library, so that a test can destroy
// the client or shut the bridge down at a known point of a call. The script and the counters live
// in lib_, which the library's threads share with the test under lib_->mu. A test sets the reply
// and the hold first, starts a call, waits until it is inside, acts, and then lets it go. The flag
// here records the unloading of the library, which happens only after its last user is done.
std::atomic<bool> unloaded{false};
// The hook is a plain function pointer that can carry no state, hence the flag at namespace scope.
void MarkUnloaded() { unloaded = true; }

class CallTest : public FakeBridge {
 protected:
  void SetUp() override {
    // The base goes first: it loads the library that the client is created from and sets lib_.
    FakeBridge::SetUp();
    auto made = engine_.CreateRpcClient("call_case");
    ASSERT_TRUE(made.has_value());
    client_ = *made;
  }

  void SetReply(std::optional<std::string> reply) {
    std::lock_guard lock(lib_->mu);
    lib_->reply = std::move(reply);
  }
  void HoldCalls(bool hold) {
    std::lock_guard lock(lib_->mu);
    lib_->holdCalls = hold;
    // Calls held in DDS_SendRpcRequest sleep on this condition variable and would not notice a
    // cleared holdCalls without the wake-up.
    lib_->cv.notify_all();
  }
  // Waits until `n` calls are inside the library.
  bool CallsInside(int n) {
    std::unique_lock lock(lib_->mu);
    return lib_->cv.wait_for(lock, 10s, [&] { return lib_->callsInside == n; });
  }
  std::future<DDSRpcResponse> SendAsync(std::string request) {
    // The launch policy forces a separate thread; a deferred call would not start before get().
    // The request is copied because the call may outlive the caller's string.
    return std::async(std::launch::async, [this, request] { return engine_.SendRpcRequest(client_, request); });
  }

  std::shared_ptr<dds::DDSTopic> client_;
};

void ExpectReply(const DDSRpcResponse& got, const DDSRpcResponse& want) {
  EXPECT_EQ(got.Result, want.Result);
  EXPECT_EQ(got.ServerId, want.ServerId);
  EXPECT_EQ(got.Timestamp, want.Timestamp);
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.Message, want.Message);
  EXPECT_EQ(got.TaskResult, want.TaskResult);
}

TEST_F(CallTest, ReplyTextBecomesTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    DDSRpcResponse want;
  };
  // The record starts from failure values, and each readable key replaces its own. A reply with
  // only result and code therefore parses but keeps the message "failed to parse json", and a code
  // of "7" leaves 2001 in place while its message "m" is taken.
  const Case cases[] = {
      {"full reply",
       R"({"code":5,"message":"m","result":true,"serverId":"s","taskResult":"{\"a\":1}","timestamp":9})",
       {true, "s", 9, 5, "m", R"({"a":1})"}},
      {"no JSON", "not json", {false, "", 0, 2001, "failed to parse json", "{}"}},
      {"no text", std::nullopt, {false, "", 0, 2001, "failed to parse json", "{}"}},
      {"cut short", R"({"result":true,"code":0)", {false, "", 0, 2001, "failed to parse json", "{}"}},
      {"only result and code", R"({"result":true,"code":0})", {true, "", 0, 0, "failed to parse json", "{}"}},
      {"key of the wrong type", R"({"code":"7","message":"m","result":true})", {true, "", 0, 2001, "m", "{}"}},
      {"keys in other letter case", R"({"CODE":3,"Message":"case","unknown":1})",
       {false, "", 0, 3, "case", "{}"}},
  };
  const std::string request = R"({"clientId":"tolvane","timeout":5})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReply(c.text);
    ExpectReply(engine_.SendRpcRequest(client_, request), c.want);
    // Taken only after the call, which needs the same mutex, and released at the end of the round
    // before the next SetReply locks it.
    std::lock_guard lock(lib_->mu);
    EXPECT_EQ(lib_->lastRequest, request);
    // Every reply text went back to the library's own free, once.
    EXPECT_TRUE(lib_->issued.empty());
    EXPECT_EQ(lib_->badFrees, 0);
  }
}

TEST_F(CallTest, CallsTakeTurnsAndADestroyLeavesTheClientToTheRunningCall) {
  SetReply(R"({"code":0,"message":"done","result":true})");
  HoldCalls(true);
  auto first = SendAsync(R"({"data":"first"})");
  ASSERT_TRUE(CallsInside(1));
  auto second = SendAsync(R"({"data":"second"})");
  // The second call waits for its turn outside the library.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(lib_->callsInside, 1);

  // The destroy succeeds at once, but the running call still holds the handle, so the library's
  // own destroy is put off until that call returns.
  EXPECT_TRUE(engine_.DestroyRpcClient(client_));
  EXPECT_EQ(lib_->destroys[kClient], 0) << "destroyed under a running call";

  HoldCalls(false);
  EXPECT_EQ(first.get().Message, "done");
  DDSRpcResponse late = second.get();
  // When its turn comes, the second call finds the topic without a handle and answers 2000 itself.
  // That is why the library counts one call, not two.
  EXPECT_EQ(late.Code, 2000);
  EXPECT_EQ(late.Message, "topic not create");
  std::lock_guard lock(lib_->mu);
  EXPECT_EQ(lib_->calls, 1);
  EXPECT_EQ(lib_->destroys[kClient], 1);
  EXPECT_FALSE(engine_.DestroyRpcClient(client_));
}

TEST_F(CallTest, DeinitClosesTheLibraryAfterItsLastUser) {
  // The flag outlives a single test, so it is cleared before the hook can set it.
  unloaded = false;
  set_unload_hook_(MarkUnloaded);
  auto publisher = engine_.CreateCommonPublisher("deinit_case", 1);
  ASSERT_TRUE(publisher.has_value());
  SetReply(R"({"code":0,"message":"late reply","result":true})");
  HoldCalls(true);
  auto call = SendAsync("{}");
  ASSERT_TRUE(CallsInside(1));

  engine_.Deinit();
  // Deinit refuses new topics from now on, yet the library stays loaded while topics or calls
  // still use it.
  EXPECT_TRUE(engine_.IsInit());
  EXPECT_EQ(engine_.CreateRpcClient("after_deinit").error().Text(), "quorrel not init");
  EXPECT_TRUE(engine_.DestroyCommonPublisher(*publisher));
  // With the publisher and the client given up, the waiting call is the last user of the library.
  EXPECT_TRUE(engine_.DestroyRpcClient(client_));
  EXPECT_FALSE(unloaded) << "closed under a running call";

  // This is the last use of lib_: it points into the library's own data, which goes away when the
  // released call ends.
  HoldCalls(false);
  EXPECT_EQ(call.get().Message, "late reply");
  EXPECT_TRUE(unloaded);
}

}  // namespace
}  // namespace fake
