// The vendor camera server's requests and the bridge's failures, on the scripted library: what
// the library is handed (time-outs, task data) and what failed replies and creations become.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "camera/camera_server.hpp"
#include "fake/fake_fixture.hpp"
#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

// Runs vendor camera commands through a real camera server on top of a scripted library, then
// checks both the request that library received and the result handed to the caller. The script
// decides what a call replies, whether calls block inside the library, and how many client
// creations fail. SetUp installs a successful reply, and a test replaces it before the command it
// concerns. The reply and the last request are accessed under the library's mutex, because a
// command may run on another thread.
class VendorOnFakeLibrary : public fake::FakeBridge {
 protected:
  void SetUp() override {
    FakeBridge::SetUp();
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->Camera.VendorRoute = true;
    auto profile = [](const char* id, const char* vendor, std::int64_t timeout) {
      return config::CameraProfile{.CameraID = id, .Vendor = vendor, .Enable = true, .TopicName = "svc_" + std::string(id),
                                   .Timeout = timeout};
    };
    // Timeouts 0 and -5 stand for "not set" and 7 for a real value. The padded upper-case vendor
    // must still be found by a command that asks for "gb28181".
    cfg->CameraProfiles = {profile("zero", "a", 0), profile("minus", "b", -5), profile("seven", "c", 7),
                           profile("g", " GB28181 ", 0)};
    server_ = camera::NewCameraServer(tovra::Context::Background(), {.Config = cfg, .Bridge = &engine_});
    // taskResult is JSON text inside the JSON reply, hence the escaped quotes; process returns it
    // parsed, as the object {"ok":1}.
    SetReply(R"({"result":true,"code":0,"taskResult":"{\"ok\":1}"})");
  }
  // Two tests have already called Stop by then, so a second Stop must do no harm.
  void TearDown() override { server_->Stop(); }

  void SetReply(std::string reply) {
    std::lock_guard lock(lib_->mu);
    lib_->reply = std::move(reply);
  }
  Value LastRequest() {
    std::lock_guard lock(lib_->mu);
    return Value::parse(lib_->lastRequest);
  }

  std::shared_ptr<camera::CameraServer> server_;
};

TEST_F(VendorOnFakeLibrary, RequestCarriesTheProfileTimeoutAndTheTaskData) {
  const std::pair<const char*, std::int64_t> cases[] = {{"a", 30}, {"b", 30}, {"c", 7}};
  for (const auto& [vendor, timeout] : cases) {
    SCOPED_TRACE(vendor);
    auto got = server_->process(Value{{"vendor", vendor}, {"request_type", "move"}, {"param", {{"x", 1}}}});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ((*got)["result"], (Value{{"ok", 1}}));
    Value req = LastRequest();
    // The profiles' 0 and -5 both go out as 30, while 7 is sent as it is.
    EXPECT_EQ(req["timeout"], timeout);
    EXPECT_EQ(req["clientId"], "tolvane");
    EXPECT_EQ(req["data"], "{}");
    EXPECT_EQ(req["async"], false);
    // The task data travels as text. A missing request_id is sent as an empty string, and the
    // vendor is left out.
    EXPECT_EQ(req["taskData"], R"({"param":{"x":1},"request_id":"","request_type":"move"})");
  }
  auto gb = server_->process(Value{{"vendor", "gb28181"}, {"request_type", "move"}, {"request_id", "q"}});
  ASSERT_TRUE(gb.has_value()) << gb.error().Text();
  // For this vendor request_type is sent as action, and an absent param becomes an empty data
  // object.
  EXPECT_EQ(LastRequest()["taskData"], R"({"action":"move","data":{},"request_id":"q"})");
}

// Stop destroys a client while a command still waits inside the library on it: the command
// ends with the library's reply and nothing is freed twice.
TEST_F(VendorOnFakeLibrary, StopWhileACommandWaits) {
  {
    std::lock_guard lock(lib_->mu);
    lib_->holdCalls = true;
  }
  auto waiting = std::async(std::launch::async, [this] {
    return server_->process(Value{{"vendor", "a"}, {"request_type", "move"}});
  });
  {
    std::unique_lock lock(lib_->mu);
    // Stop must not run before the command is inside the library, or the test would miss the
    // overlap it is about.
    ASSERT_TRUE(lib_->cv.wait_for(lock, 10s, [&] { return lib_->callsInside == 1; }));
  }
  // This has to return while the call is still held: the release comes later on this same thread.
  server_->Stop();
  {
    std::lock_guard lock(lib_->mu);
    lib_->holdCalls = false;
    lib_->cv.notify_all();
  }
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(lib_->destroys[fake::kClient].load(), 1);
  std::lock_guard lock(lib_->mu);
  EXPECT_EQ(lib_->badFrees, 0);
  EXPECT_TRUE(lib_->issued.empty());
}

TEST_F(VendorOnFakeLibrary, FailedRepliesAndCreationsFailTheCommand) {
  struct Case {
    const char* reply;
    const char* err;
  };
  const Case cases[] = {
      {R"({"result":false,"code":7,"message":"busy"})", "dds rpc failed, code=7, message=busy"},
      {R"({"result":false,"code":3,"message":"  "})", "dds rpc failed, code=3"},
      {R"({"result":false,"code":0,"message":""})", "dds rpc failed, code=0"},
  };
  for (const Case& c : cases) {
    SetReply(c.reply);
    auto got = server_->process(Value{{"vendor", "a"}, {"request_type", "move"}});
    ASSERT_FALSE(got.has_value());
    // The result flag decides, not the code: code 0 with result false is still a failure. A blank
    // message is left out of the text.
    EXPECT_EQ(got.error().Text(), c.err);
  }

  // A client that cannot be made fails only the command at hand.
  lib_->failCreates = 3;
  auto failed = server_->process(Value{{"vendor", "b"}, {"request_type", "move"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "topic not create");
  SetReply(R"({"result":true,"taskResult":""})");
  auto next = server_->process(Value{{"vendor", "b"}, {"request_type", "move"}});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ((*next)["result"], Value::object());
  // The three failed replies above all used one client for "a", so a failed reply does not cost a
  // new creation.
  EXPECT_EQ(lib_->creates[fake::kClient].load(), 2 + 3);  // a, the failed attempts, b

  server_->Stop();
  // Only the two clients that were really made are destroyed, not the failed attempts.
  EXPECT_EQ(lib_->destroys[fake::kClient].load(), 2);
}

}  // namespace
