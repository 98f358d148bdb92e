// The real platform link against the stand-in platform: configuration, a recording handler
// and a few waits shared by the server tests.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "server/server.hpp"
#include "support/platform.hpp"

namespace server_test {

inline constexpr const char* kSerial = "SN1";
inline constexpr const char* kKeyValue = "k-test";

// The stand-in accepts only the path with the serial number and the configured header.
inline support::PlatformOptions PlatformFor() {
  return {.path = std::string("/api/ws/") + kSerial, .header_name = "Api-Key", .header_value = kKeyValue};
}

// Publishes a configuration whose platform address points at `platform`.
inline void Configure(const support::Platform& platform) {
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->WebSocketServerAddress = platform.Url("/api/ws/%s");
  cfg->SerialNumber = kSerial;
  cfg->QuerySecret = {.Key = "api-key", .Value = kKeyValue};
  config::SetCfg(cfg);
}

// Short link waits, so redials and missed pongs show within a test.
inline ws::ClientConfig FastLink() {
  using namespace std::chrono_literals;
  return {.ReconnectInterval = 50ms, .HandshakeTimeout = 2s, .PingInterval = 200ms, .PingTimeout = 200ms};
}

// Makes the agent's current link to `platform` with short waits and runs it; StopCurrentLink
// takes it down again.
inline std::shared_ptr<server::Server> StartCurrentLink(const support::Platform& platform,
                                                        const tovra::ContextPtr& ctx) {
  Configure(platform);
  auto link = server::NewServer(ctx, FastLink());
  link->Run();
  server::SetCurrent(link);
  return link;
}

inline void StopCurrentLink(const std::shared_ptr<server::Server>& link) {
  server::SetCurrent(nullptr);
  link->Stop();
}

struct Call {
  std::string topic;
  tovra::Value msg;
};

// Records every call; answers with `reply` (nothing by default).
class Recorder : public server::IMessage {
 public:
  explicit Recorder(std::function<tovra::Status(const std::string&, const tovra::Value&)> reply = nullptr)
      : reply_(std::move(reply)) {}

  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({topic, msg});
    }
    return reply_ ? reply_(topic, msg) : tovra::Status{};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::function<tovra::Status(const std::string&, const tovra::Value&)> reply_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline std::vector<std::string> Texts(const std::vector<support::PlatformFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.data);
  return out;
}

// The events of `n` commands T0..T(n-1) of one handler: each one's message, each checked to be a
// failure event of that type; every command must get one.
inline std::multiset<std::string> FailureMessages(support::Platform& platform, const std::string& event_type,
                                                  int n) {
  using namespace std::chrono_literals;
  std::multiset<std::string> messages;
  std::set<std::string> tasks;
  for (const auto& frame : platform.WaitForFrames(n, 30s)) {
    const nlohmann::json event = nlohmann::json::parse(frame.data);
    EXPECT_EQ(event["messageType"], event_type);
    EXPECT_EQ(event["code"], 1001) << frame.data;
    tasks.insert(event["taskId"].get<std::string>());
    messages.insert(event["message"].get<std::string>());
  }
  EXPECT_EQ(tasks.size(), static_cast<std::size_t>(n)) << "every command gets one event";
  return messages;
}

}  // namespace server_test
