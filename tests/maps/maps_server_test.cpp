// Map commands against robot_peer serving "Location_opt" over the real libQuorrel, with the
// events read at the stand-in platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "maps/maps_server.hpp"
#include "server/link_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/kmsg.hpp"
#include "support/log_capture.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::Value;

// One bridge for the program: the library stays loaded for the detached command tasks.
engine::Engine& Bridge() {
  // Made on the first call and never deleted, so no destructor of the engine runs at program exit
  // while a command's task may still use it.
  static engine::Engine* bridge = [] {
    auto* e = new engine::Engine({.RetryWait = 20ms});
    e->Init();
    return e;
  }();
  return *bridge;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The tests share the one Bridge(), but each has its own context, link, platform and maps server.
// ctx_ must stay above maps_, whose initialiser takes it, and TearDown stops the maps server
// before the link goes.
class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().IsInit());
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  void TearDown() override {
    maps_->Stop();
    server_test::StopCurrentLink(link_);
  }

  // Sends the command and waits until its task logged `last`.
  void Run(const Value& data, const std::string& last) {
    const std::size_t before = log_.Count(last);
    ASSERT_TRUE(maps_->ProcessMessage("Action_MAP_Command", data).has_value());
    ASSERT_TRUE(log_.WaitFor(last, before + 1, 20s)) << last;
  }

  support::LogCapture log_;
  support::TempDir dir_;
  support::Platform platform_{server_test::PlatformFor()};
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<server::Server> link_;
  std::shared_ptr<maps::MapsServer> maps_ = maps::NewMapsServer(ctx_, Bridge());
};

TEST_F(MapsTest, RequestCarriesTheWholeDataAndOtherOptionsSendNoEvent) {
  WriteFile(dir_.Path() / "map.pgm", "P5");
  const std::string file = (dir_.Path() / "map.pgm").string();
  // Every reply names a readable map, so a command wrongly taken for a stop would send an event
  // and show up ahead of the marker.
  support::RobotPeer peer(json{{"services", {{"Location_opt", {{"taskResult", {{"pgmMapBase", file}}}}}}}});

  // Only the exact "Mapping_Stop" asks for the map; the last command is the marker that every
  // earlier one has been answered without an event.
  const char* opts[] = {"Mapping_Change", "mapping_stop", "MAPPING_STOP", "Mapping_Start"};
  for (const char* opt : opts) {
    SCOPED_TRACE(opt);
    Run({{"name", "n"}, {"taskId", "t1"}, {"mapId", "m1"}, {"taskOpt", opt}, {"z", 1.5}, {"a", {{"y", "<&>"}, {"b", 2}}}},
        std::string("receive maps request: {Name:n TaskId:t1 MapId:m1 TaskOpt:") + opt + "}");
  }
  Run({{"taskId", "t2"}, {"taskOpt", "Mapping_Stop"}}, "receive maps request: {Name: TaskId:t2 MapId: TaskOpt:Mapping_Stop}");
  const auto frames = platform_.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0].data)["taskId"], "t2");

  const auto requests = peer.Requests();
  // Four options and the marker: an option that asks for no map still goes to the robot.
  ASSERT_EQ(requests.size(), 5u);
  const json& first = requests[0];
  EXPECT_EQ(first["service"], "Location_opt");
  EXPECT_EQ(first["clientId"], "tolvane");
  EXPECT_EQ(first["serviceName"], "tolvane_maps");
  EXPECT_EQ(first["data"], "{}");
  EXPECT_EQ(first["async"], false);
  // A count in seconds would be about a thousand times smaller, so this bound holds only for
  // milliseconds.
  EXPECT_GT(first["timestamp"].get<std::int64_t>(), 1700000000000);
  EXPECT_EQ(first["taskData"],
            R"({"a":{"b":2,"y":"\u003c\u0026\u003e"},"mapId":"m1","name":"n","taskId":"t1","taskOpt":"Mapping_Change","z":1.5})");
}

TEST_F(MapsTest, MappingStopSendsTheMapAsBase64WithTheOtherKeys) {
  // The length is given because the bytes hold a zero: without it the text would end after "P5"
  // and the newline. The six bytes 50 35 0A 00 FF FE become UDUKAP/+ in base64.
  WriteFile(dir_.Path() / "map.pgm", std::string("P5\n\x00\xff\xfe", 6));
  WriteFile(dir_.Path() / "empty.pgm", "");
  const std::string map = (dir_.Path() / "map.pgm").string();
  const std::string empty = (dir_.Path() / "empty.pgm").string();
  const std::string missing = (dir_.Path() / "missing.pgm").string();
  struct Case {
    const char* name;
    json taskResult;  // a text goes as it is, any other value as its compact text
    const char* event;  // the event's data; null: no event, the command ends with `last`
    std::string last;
  };
  // A taskResult that yields no object still sends an event, with {} as data, while an object
  // without a file name in pgmMapBase, even an empty one, fails the command and sends none. The
  // keys beside pgmMapBase are passed through, sorted with it.
  const std::vector<Case> cases = {
      {"file and further keys", {{"pgmMapBase", map}, {"resolution", 0.05}, {"origin", {1, 2}}, {"name", "f1"}},
       R"({"name":"f1","origin":[1,2],"pgmMapBase":"UDUKAP/+","resolution":0.05})", ""},
      {"empty file", {{"pgmMapBase", empty}}, R"({"pgmMapBase":""})", ""},
      {"empty taskResult", "", "{}", ""},
      {"malformed taskResult", "{\"pgmMapBase\":", "{}", ""},
      {"taskResult no object", "[1,2]", "{}", ""},
      {"null taskResult", "null", "{}", ""},
      {"missing file", {{"pgmMapBase", missing}}, nullptr,
       "receive maps response: open " + missing + ": No such file or directory"},
      {"no file name", {{"pgmMapBase", 7}, {"k", 1}}, nullptr, "receive maps response: pgmMapBase is not a file name"},
      {"empty object", json::object(), nullptr, "receive maps response: pgmMapBase is not a file name"},
  };
  // The peer's replies are used up one per request, so they must stand in the order in which the
  // loop sends the cases.
  json replies = json::array();
  for (const Case& c : cases) replies.push_back({{"taskResult", c.taskResult}});
  support::RobotPeer peer(json{{"services", {{"Location_opt", replies}}}});

  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value data = {{"taskId", c.name}, {"taskOpt", "Mapping_Stop"}, {"mapId", "m"}};
    // An event case waits for its frame, as it has no closing log line to name. Frames add up over
    // the loop, so the third event is awaited as a total of 3.
    if (c.event != nullptr) {
      ASSERT_TRUE(maps_->ProcessMessage("Action_MAP_Command", data).has_value());
      const auto frames = platform_.WaitForFrames(++events, 20s);
      ASSERT_EQ(frames.size(), events);
      EXPECT_EQ(frames.back().data, std::string(R"({"messageType":"Action_Maps_Event","code":0,"message":"","taskId":")") +
                                        c.name + R"(","taskOpt":"Mapping_Stop","data":)" + c.event + "}");
    } else {
      Run(data, c.last);
    }
  }
  // The empty text and the one cut off after the colon both end too early; the array and null do
  // not add to this count.
  EXPECT_EQ(log_.Count("receive maps error: unexpected end of JSON input"), 2u);
  EXPECT_EQ(platform_.Frames().size(), events);
}

// The robot names the map file: anything but a regular file fails the command at once without
// being read, as does a regular file whose read would wait, and the next command still sends
// its map.
TEST_F(MapsTest, MappingStopReadsOnlyARegularMapFile) {
  if (support::RanInBoundedChild()) return;  // a regression reads /dev/zero without end
  WriteFile(dir_.Path() / "map.pgm", "P5");
  const std::string fifo = (dir_.Path() / "map.fifo").string();
  const std::string folder = (dir_.Path() / "maps").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> unreadable;
  // A device that never ends, a pipe whose plain open would block until a writer comes, and a
  // directory: all three are expected to be refused with the same words.
  for (const std::string& path : {std::string("/dev/zero"), fifo, folder}) {
    unreadable.push_back({path, "open " + path + ": not a regular file"});
  }
  // Added only where the machine lets the test open such a file. It passes as a regular file, so
  // here the error comes from the read and not from the open.
  if (auto kmsg = support::OpenableKmsg()) unreadable.push_back({*kmsg, "read " + *kmsg + ": Resource temporarily unavailable"});
  json replies = json::array();
  for (const Case& c : unreadable) replies.push_back({{"taskResult", {{"pgmMapBase", c.path}}}});
  replies.push_back({{"taskResult", {{"pgmMapBase", (dir_.Path() / "map.pgm").string()}}}});
  support::RobotPeer peer(json{{"services", {{"Location_opt", replies}}}});

  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.path);
    Run({{"taskId", c.path}, {"taskOpt", "Mapping_Stop"}}, "receive maps response: " + c.error);
    // A failed ASSERT inside Run only leaves Run, so the loop has to look for it here.
    if (HasFatalFailure()) return;  // the worker may be held: the later cases would only wait
  }
  ASSERT_TRUE(maps_->ProcessMessage("Action_MAP_Command", Value{{"taskId", "next"}, {"taskOpt", "Mapping_Stop"}}).has_value());
  const auto frames = platform_.WaitForFrames(1, 20s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0].data)["taskId"], "next");
  // The two bytes 50 35 give UDU and one padding sign.
  EXPECT_EQ(json::parse(frames[0].data)["data"], json({{"pgmMapBase", "UDU="}}));
}

TEST_F(MapsTest, MappingChangeAsksForTheMapAndIgnoresTheReply) {
  support::RobotPeer peer(json{{"services", {{"Location_opt", {{"taskResult", "no json"}}}}}});
  ASSERT_TRUE(maps_->MappingChange("m9").has_value());
  // MappingChange returns only after the reply, so the request can be read at once; a command's
  // task would have to be waited for.
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["serviceName"], "tolvane_maps");
  EXPECT_EQ(requests[0]["taskData"], R"({"mapId":"m9","name":"Location_opt","taskOpt":"Mapping_Change"})");
  // back() needs at least one message, so the test stops here if there is none.
  ASSERT_EQ(log_.Messages().size() > 0, true);
  EXPECT_TRUE(log_.Messages().back().starts_with("Mapping_Change response: {true robot_peer ")) << log_.Messages().back();
  EXPECT_TRUE(platform_.Frames().empty());
}

TEST_F(MapsTest, StopWhileARequestWaitsLetsItFinish) {
  support::RobotPeer peer(json{{"services", {{"Location_opt", {{"delayMs", 1500}, {"taskResult", ""}}}}}});
  ASSERT_TRUE(maps_->ProcessMessage("Action_MAP_Command", Value{{"taskId", "s"}, {"taskOpt", "Mapping_Stop"}}).has_value());
  // Stop has to come while the robot still holds back its answer: by now the request is known to
  // have arrived, and its reply is delayed by 1500 ms.
  ASSERT_TRUE(peer.WaitForRequests(1, 20s));
  maps_->Stop();
  // The waiting call kept the client and gets its reply.
  const auto frames = platform_.WaitForFrames(1, 20s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0].data)["data"], json::object());
  // The next command makes a new client.
  Run({{"taskId", "n"}, {"taskOpt", "Mapping_Start"}}, "receive maps request: {Name: TaskId:n MapId: TaskOpt:Mapping_Start}");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

}  // namespace
