// The vendor camera server against robot_peer over DDS, its events through the real platform
// link to the stand-in platform: provider choice, each vendor's task data, time-outs, replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/camera_server.hpp"
#include "engine/loaded_engine.hpp"
#include "server/link_fixture.hpp"
#include "support/dds_env.hpp"
#include "support/log_capture.hpp"
#include "support/robot_peer.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::Value;

// The topic is the DDS service name the requests go to. Arguments are stored as given, blanks and
// letter case included, because several tests check how the server cleans them up.
config::CameraProfile Profile(const char* id, const char* vendor, const std::string& topic, std::int64_t timeout = 0,
                              std::vector<std::string> caps = {}, bool enable = true) {
  return {.CameraID = id, .Vendor = vendor, .Enable = enable, .TopicName = topic, .Timeout = timeout,
          .Capabilities = std::move(caps)};
}

// Wall-clock milliseconds, so that the value can be compared with the timestamp inside a request.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives a test its own platform link and context while the loaded engine is shared. The server
// under test is built later by Make, because the profiles differ between tests.
class VendorPTZ : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_test::LoadedEngine().IsInit());
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  // The cameras stop first, because their events go out over the link. The pointer is null when
  // the test ended before calling Make.
  void TearDown() override {
    if (cameras_) cameras_->Stop();
    server_test::StopCurrentLink(link_);
  }

  // Must be called before Send, which uses `cameras_` without a check. Starts from a copy of the
  // current config, so the link's settings stay as they are.
  void Make(std::vector<config::CameraProfile> profiles) {
    auto cfg = std::make_shared<config::Config>(*config::Cfg());
    cfg->Camera.VendorRoute = true;
    cfg->CameraProfiles = std::move(profiles);
    cameras_ = camera::NewCameraServer(ctx_, {.Config = cfg, .Bridge = &engine_test::LoadedEngine()});
  }
  // Hands one command to the server, which acknowledges it at once, and gives the events
  // received so far once `events` have come.
  std::vector<json> Send(const Value& msg, std::size_t events) {
    EXPECT_TRUE(cameras_->ProcessMessage("Action_PTZ_Command", msg).has_value());
    std::vector<json> out;
    for (const auto& f : platform_.WaitForFrames(events, 30s)) out.push_back(json::parse(f.data));
    return out;
  }

  // Members are destroyed from the bottom up: the cameras go before the link and the platform, and
  // the log capture goes last.
  support::LogCapture log_;
  support::Platform platform_{server_test::PlatformFor()};
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<server::Server> link_;
  std::shared_ptr<camera::CameraServer> cameras_;
};

// Fits messages without task fields: taskId and taskOpt are expected empty, and data is null
// rather than an empty object.
json Failed(const std::string& message) {
  return {{"messageType", "Action_PTZ_Event"}, {"code", 1001}, {"message", message},
          {"taskId", ""},                      {"taskOpt", ""}, {"data", nullptr}};
}
// The task fields are passed only where the message carries them, as they are echoed in the event.
json Done(json data, const char* taskId = "", const char* taskOpt = "") {
  return {{"messageType", "Action_PTZ_Event"}, {"code", 0},        {"message", ""},
          {"taskId", taskId},                  {"taskOpt", taskOpt}, {"data", std::move(data)}};
}

// Sends commands one at a time and checks three things for them: the event on the platform, the
// request seen by the peer, and the time-out in the log line. Commands that are refused must give
// an event but no request.
TEST_F(VendorPTZ, CommandsReachTheChosenProfileInTheVendorsShape) {
  const std::string rs = support::UniqueDdsName("ptz_rs"), gb = support::UniqueDdsName("ptz_gb"),
                    up = support::UniqueDdsName("ptz_up"), acme = support::UniqueDdsName("ptz_acme"),
                    slow = support::UniqueDdsName("ptz_slow");
  // The first service answers from a list, one entry per request: an object, a blank text, then
  // text that is no JSON. The three raysense cases below must therefore keep their order. The last
  // service takes requests but does not reply.
  support::RobotPeer peer(json{{"services",
                            {{rs, json::array({{{"taskResult", {{"angle", 12.5}}}}, {{"taskResult", ""}},
                                               {{"taskResult", "not json"}}})},
                             {gb, {{"taskResult", {{"moved", true}}}}},
                             {up, {{"taskResult", {{"t", 36}}}}},
                             {acme, {{"taskResult", "[1,2]"}}},
                             {slow, {{"reply", false}}}}}});
  // Eleven profiles, of which seven remain: blank id, blank vendor, blank topic and the disabled
  // one drop out. The duplicate "cam-a" still counts. Vendors are compared trimmed and in lower
  // case, so "GB" and "gb" are one, which leaves raysense, gb, unipod, acme and slowcam.
  Make({Profile("  ", "raysense", rs), Profile("1", " RaySense ", rs, 0), Profile("cam-a", "GB", gb, -5, {"move"}),
        Profile("cam-a", "gb", support::UniqueDdsName("ptz_unused")), Profile("12", "unipod", up, 7, {" ", ""}),
        Profile("x", "acme", acme), Profile("1000000", "acme", acme), Profile("s", "slowcam", slow, 1),
        Profile("off", "acme", acme, 0, {}, false), Profile("z", " ", "t9"), Profile("t", "acme", "  ")});
  EXPECT_TRUE(cameras_->Enabled());
  EXPECT_EQ(log_.Count("skip camera profile with empty cameraId: {CameraID:   Vendor:raysense Enable:true TopicName:" +
                       rs + " Timeout:0 Capabilities:[]}"),
            1u);
  EXPECT_EQ(log_.Count("skip camera profile with empty vendor: {CameraID:z Vendor:  Enable:true TopicName:t9 "
                       "Timeout:0 Capabilities:[]}"),
            1u);
  EXPECT_EQ(log_.Count("skip camera profile t init failed, err=topicName is required"), 1u);
  EXPECT_EQ(log_.Count("camera server initialized, vendors=5, profiles=7"), 1u);

  struct Case {
    const char* name;
    Value msg;
    // Null where the error text comes from the JSON parser; the loop then checks the code and the
    // start of the message.
    json event;
    // Null means the command is refused before anything is sent, so the loop does not wait for a
    // request.
    const char* service = nullptr;  // the request's service, when one is sent
    // Compared as text. The keys depend on the vendor: raysense uses reqType and parameters, gb
    // action and data, unipod cmd and payload, and other vendors request_type and param.
    const char* taskData = nullptr;
    // Expected in the logged request. A profile value of 0 or -5 becomes 30, while 7 and 1 are
    // used as they stand.
    std::int64_t timeout = 0;
  };
  // A numeric cameraId is turned into text before the lookup: 12 finds the profile "12", but
  // 1000000 becomes "1e+06" and finds none. Without a cameraId, a vendor with one profile is
  // selected by itself, while gb with two is refused. Capabilities limit the request types, but a
  // list of blanks counts as no limit.
  const Case cases[] = {
      {"vendor in other case and blanks, auto-selected",
       {{"vendor", " RaySense "}, {"request_type", " move "}, {"request_id", " r1 "}, {"param", {{"a", 1}}},
        {"taskId", "t1"}, {"taskOpt", "go"}},
       Done({{"cameraId", "1"}, {"request_id", "r1"}, {"request_type", "move"}, {"result", {{"angle", 12.5}}},
             {"vendor", "raysense"}},
            "t1", "go"),
       "rs", R"({"parameters":{"a":1},"reqId":"r1","reqType":"move"})", 30},
      {"blank task result",
       {{"vendor", "raysense"}, {"cameraId", "1"}, {"request_type", "getRotation"}},
       Done({{"cameraId", "1"}, {"request_id", ""}, {"request_type", "getRotation"}, {"result", json::object()},
             {"vendor", "raysense"}}),
       "rs", R"({"parameters":{},"reqId":"","reqType":"getRotation"})", 30},
      {"task result that is no JSON", {{"vendor", "raysense"}, {"request_type", "move"}}, nullptr, "rs",
       R"({"parameters":{},"reqId":"","reqType":"move"})", 30},
      {"gb, duplicate id: the first profile, timeout -5",
       {{"vendor", "gb"}, {"cameraId", "cam-a"}, {"request_type", "move"}, {"param", nullptr}},
       Done({{"cameraId", "cam-a"}, {"request_id", ""}, {"request_type", "move"}, {"result", {{"moved", true}}},
             {"vendor", "gb"}}),
       "gb", R"({"action":"move","data":{},"request_id":""})", 30},
      {"capabilities only move", {{"vendor", "gb"}, {"cameraId", "cam-a"}, {"request_type", "getRotation"}},
       Failed("request_type not supported by gb: getRotation")},
      {"two profiles without cameraId", {{"vendor", "gb"}, {"request_type", "move"}},
       Failed("cameraId is required for vendor=gb when multiple profiles exist")},
      {"numeric cameraId 12, blank capabilities",
       {{"vendor", "UNIPOD"}, {"cameraId", 12}, {"request_type", "measureTemp"}, {"request_id", "u"}},
       Done({{"cameraId", "12"}, {"request_id", "u"}, {"request_type", "measureTemp"}, {"result", {{"t", 36}}},
             {"vendor", "unipod"}}),
       "up", R"({"cmd":"measureTemp","id":"u","payload":{}})", 7},
      {"cameraId 1000000", {{"vendor", "acme"}, {"cameraId", 1000000}, {"request_type", "move"}},
       Failed("camera profile not found, vendor=acme cameraId=1e+06")},
      {"other vendor",
       {{"vendor", "acme"}, {"cameraId", "x"}, {"request_type", "move"}, {"request_id", "d"}, {"param", {{"p", {1, 2}}}}},
       Done({{"cameraId", "x"}, {"request_id", "d"}, {"request_type", "move"}, {"result", {1, 2}}, {"vendor", "acme"}}),
       "acme", R"({"param":{"p":[1,2]},"request_id":"d","request_type":"move"})", 30},
      {"no vendor", {{"request_type", "move"}}, Failed("vendor is required in outer message")},
      {"unknown vendor", {{"vendor", "nobody"}, {"request_type", "move"}}, Failed("camera vendor not found: nobody")},
      {"no request type", {{"vendor", "acme"}, {"cameraId", "x"}}, Failed("request_type is required")},
      {"disabled profile", {{"vendor", "acme"}, {"cameraId", "off"}, {"request_type", "move"}},
       Failed("camera profile not found, vendor=acme cameraId=off")},
      {"time-out", {{"vendor", "slowcam"}, {"request_type", "move"}}, Failed("dds rpc failed, code=0"), "slow",
       R"({"param":{},"request_id":"","request_type":"move"})", 1},
  };
  // Maps the short names in the table to the unique DDS names made for this run.
  const std::map<std::string, std::string> services{{"rs", rs}, {"gb", gb}, {"up", up}, {"acme", acme}, {"slow", slow}};
  std::size_t events = 0, requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before sending, as the lower bound for the request's timestamp.
    const std::int64_t before = NowMs();
    // Raised for every case, because refused commands and time-outs are answered with one event as
    // well.
    auto got = Send(c.msg, ++events);
    ASSERT_EQ(got.size(), events);
    if (c.event.is_null()) {
      EXPECT_EQ(got.back()["code"], 1001);
      EXPECT_TRUE(got.back()["message"].get<std::string>().starts_with("invalid character")) << got.back();
    } else {
      EXPECT_EQ(got.back(), c.event);
    }
    // An unwanted request is not missed by this: the total after the loop would be too high.
    if (c.service == nullptr) continue;
    ASSERT_TRUE(peer.WaitForRequests(++requests, 5s));
    // The newest request belongs to this case, because the event of the previous one was awaited
    // before this command was sent.
    const json req = peer.Requests().back();
    EXPECT_EQ(req["service"], services.at(c.service));
    EXPECT_EQ(req["serviceName"], services.at(c.service));
    EXPECT_EQ(req["clientId"], "tolvane");
    // The command travels in taskData; this field stays an empty object in text form for all
    // vendors.
    EXPECT_EQ(req["data"], "{}");
    EXPECT_EQ(req["taskData"], c.taskData);
    EXPECT_GE(req["timestamp"].get<std::int64_t>(), before);
    // The time-out stays with the caller; its request line shows it.
    const std::string prefix = "send camera dds rpc, vendor=";
    const auto lines = log_.Messages();
    // Searched from the end, since earlier cases have logged lines with the same start.
    auto line = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) { return l.starts_with(prefix); });
    ASSERT_NE(line, lines.rend());
    // The 8 skips "request=", and what follows up to the end of the line must be the JSON of the
    // request.
    const json sent = json::parse(line->substr(line->find("request=") + 8));
    EXPECT_EQ(sent["timeout"], c.timeout);
    EXPECT_EQ(sent["taskData"], c.taskData);
  }
  // Equal totals show that none of the refused commands reached the peer.
  EXPECT_EQ(peer.Requests().size(), requests);
  // Both fail while the message is decoded: a plain string instead of an object, and a number as
  // request_id, which unlike cameraId must be text.
  for (const char* bad : {"\"text\"", R"({"vendor":"acme","cameraId":"x","request_type":"move","request_id":5})"}) {
    auto got = Send(Value::parse(bad), ++events);
    ASSERT_EQ(got.size(), events);
    EXPECT_EQ(got.back()["code"], 1001);
    EXPECT_TRUE(got.back()["message"].get<std::string>().starts_with("json: cannot unmarshal")) << got.back();
  }
  // Two of the three raysense commands leave out the cameraId; the blank-result case names it.
  EXPECT_EQ(log_.Count("cameraId is empty for vendor=raysense, will auto-select if unique"), 2u);
}

// Shows that a slow camera does not hold up another one of the same vendor. The proof is the order
// of the events: handled one by one, a's answer would come before b's second one.
TEST_F(VendorPTZ, CamerasAnswerInParallel) {
  const std::string slow = support::UniqueDdsName("ptz_a"), fast = support::UniqueDdsName("ptz_b");
  // The 3000 ms delay is the window in which b has to answer.
  support::RobotPeer peer(json{{"services", {{slow, {{"delayMs", 3000}, {"taskResult", "\"a\""}}},
                                         {fast, {{"taskResult", "\"b\""}}}}}});
  Make({Profile("a", "p", slow), Profile("b", "p", fast)});
  const Value toA{{"vendor", "p"}, {"cameraId", "a"}, {"request_type", "move"}};
  const Value toB{{"vendor", "p"}, {"cameraId", "b"}, {"request_type", "move"}};
  // A first round trip, so that setting up b's client does not use up part of a's delay later.
  ASSERT_EQ(Send(toB, 1).size(), 1u);  // b's client exists from here on
  // Called directly, because Send would wait for events and the test has to go on while this
  // command is pending.
  EXPECT_TRUE(cameras_->ProcessMessage("Action_PTZ_Command", toA).has_value());
  // Two requests, b's first and now a's: from here a's command is known to be waiting at the peer.
  ASSERT_TRUE(peer.WaitForRequests(2, 20s));
  // b answers while a's request still waits for its reply.
  auto got = Send(toB, 3);
  ASSERT_EQ(got.size(), 3u);
  // Index 0 is b's warm-up answer, index 1 its second answer, and index 2 a's delayed one.
  EXPECT_EQ(got[1]["data"]["result"], "b");
  EXPECT_EQ(got[2]["data"]["result"], "a");
  EXPECT_EQ(got[2]["data"]["cameraId"], "a");
}

// Enabled depends on the config alone here: the engine is not loaded, and the one good profile is
// still enough for true.
TEST(VendorPTZEnabled, NeedsTheRouteAndOneUsableProfile) {
  engine::Engine unloaded;
  // Builds a server for one question and drops it again, so the checks below share no state but
  // the engine.
  auto made = [&](bool route, std::vector<config::CameraProfile> profiles) {
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->Camera.VendorRoute = route;
    cfg->CameraProfiles = std::move(profiles);
    return camera::NewCameraServer(tovra::Context::Background(), {.Config = cfg, .Bridge = &unloaded})->Enabled();
  };
  EXPECT_TRUE(made(true, {Profile("1", "raysense", "svc")}));
  EXPECT_FALSE(made(false, {Profile("1", "raysense", "svc")}));
  // Four profiles, each unusable for its own reason: disabled, empty id, empty vendor, blank
  // topic. If one of these checks were lost, its profile would turn the result to true.
  EXPECT_FALSE(made(true, {Profile("1", "raysense", "svc", 0, {}, false), Profile("", "raysense", "svc"),
                           Profile("1", "", "svc"), Profile("1", "raysense", " ")}));
  EXPECT_FALSE(made(true, {}));
}

}  // namespace
