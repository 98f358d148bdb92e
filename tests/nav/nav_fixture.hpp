// A navigation server on the real libQuorrel, its events on the real platform link to the
// stand-in platform, and the requests robot_peer records, for every nav test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_fixture.hpp"
#include "nav/server.hpp"
#include "server/link_fixture.hpp"
#include "support/dds_env.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"

namespace nav_test {

using namespace std::chrono_literals;
using nlohmann::json;

// One request as the robot saw it: the service and the task data, decoded.
struct Seen {
  std::string service;
  json taskData;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) { *os << s.service << " " << s.taskData.dump(); }

inline std::vector<Seen> SeenBy(const support::RobotPeer& peer) {
  std::vector<Seen> out;
  for (const json& r : peer.Requests()) out.push_back({r["service"], json::parse(r["taskData"].get<std::string>())});
  return out;
}

// A peer script: every service answers with an empty success unless given.
inline json Services(json services) { return {{"services", std::move(services)}}; }

class NavTest : public ::testing::Test {
 protected:
  static constexpr auto kRequestTimeout = 2s;

  void SetUp() override {
    link = server_test::StartCurrentLink(platform, ctx);
    ASSERT_TRUE(platform.WaitForConnections(1));
    server = nav::NewNavServer(ctx, {.Engine = &engine_test::LoadedEngine(),
                                     .RequestTimeout = kRequestTimeout,
                                     .StartService = startName,
                                     .ActionService = actionName,
                                     .LocationTopic = locationName});
  }
  void TearDown() override {
    server->Stop();
    ctx->Cancel();
    // Each command's task holds the server. One still inside a request ends by the request's
    // time-out at the latest, and must not run on into the library's teardown at exit.
    const std::weak_ptr<nav::NavServer> running = server;
    server.reset();
    EXPECT_TRUE(support::WaitUntil([&] { return running.expired(); }, kRequestTimeout + 20s))
        << "a nav command still runs";
    server_test::StopCurrentLink(link);
  }

  void Send(const json& data) { ASSERT_TRUE(server->ProcessMessage("Action_NAV_Command", data).has_value()); }

  // The first n frames the platform received, decoded; fails when fewer came in time.
  std::vector<json> Events(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::vector<json> out;
    for (const auto& f : platform.WaitForFrames(n, timeout)) out.push_back(json::parse(f.data));
    EXPECT_GE(out.size(), n);
    return out;
  }
  std::vector<std::string> Frames(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    return server_test::Texts(platform.WaitForFrames(n, timeout));
  }

  // Names of this test's own: tests run beside each other.
  const std::string startName = support::UniqueDdsName("nav_start");
  const std::string actionName = support::UniqueDdsName("nav_action");
  const std::string locationName = support::UniqueDdsName("nav_location");
  const std::string lampName = support::UniqueDdsName("Lamp");  // an action service
  support::LogCapture log;
  support::Platform platform{server_test::PlatformFor()};
  tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<server::Server> link;
  std::shared_ptr<nav::NavServer> server;
};

// A command's data.
inline json Command(const std::string& opt, const std::string& taskId, json items = nullptr) {
  json data = {{"name", "route"}, {"taskId", taskId}, {"taskOpt", opt}, {"mapId", "m1"}};
  if (!items.is_null()) data["items"] = std::move(items);
  return data;
}

// A JSON array of the values (a braced list would be read as an object or a copy at times).
inline json List(std::initializer_list<json> values) {
  json out = json::array();
  for (const json& v : values) out.push_back(v);
  return out;
}

// An action group with one list of actions under key.
inline json Group(const std::string& key, std::initializer_list<json> actions) {
  json group = json::object();
  group[key] = List(actions);
  return group;
}

// The task data of the control request for Command(opt, taskId).
inline json ControlRequest(const std::string& opt, const std::string& taskId) {
  json data = Command(opt, taskId);
  data["items"] = nullptr;
  return data;
}

// A point with the given number and actions.
inline json Point(int n, json actions = json::array()) {
  json p = {{"taskId", "old"}, {"angleYaw", 0.5}, {"pointInfo", n}, {"posX", n}, {"posY", 2}, {"posZ", 0}, {"speed", 1}};
  if (!actions.empty()) p["actions"] = std::move(actions);
  return p;
}

// The task data of a point request for Point(n).
inline json PointRequest(int n, const std::string& taskId) {
  return {{"taskId", taskId}, {"angleYaw", 0.5}, {"pointInfo", n}, {"posX", n}, {"posY", 2}, {"posZ", 0}, {"speed", 1}};
}

inline json Action(const std::string& service, json data) { return {{"messageType", service}, {"data", std::move(data)}}; }

// Requests to one service.
inline std::vector<Seen> To(const std::vector<Seen>& seen, const std::string& service) {
  std::vector<Seen> out;
  for (const Seen& s : seen) {
    if (s.service == service) out.push_back(s);
  }
  return out;
}

}  // namespace nav_test
