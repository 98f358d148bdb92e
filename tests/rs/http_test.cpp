// The Raysense camera through its HTTP service, against a local stand-in: the parameter request
// with its escaped values and masked log line, the command requests, and failing services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "rs/harness.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

constexpr const char* kParamPath = "/raysense-sensors/control_camera/set_rs1_param";
constexpr const char* kPTZPath = "/raysense-sensors/control_camera/camera_ptz_control";
// Holds the characters that would break an unescaped query: "&" would end the value, "#" would
// start a fragment, "+" would decode to a space, and "%" introduces an escape.
constexpr const char* kPassword = "p&#+% w";
// The same text percent-encoded: "&" is %26, "#" %23, "+" %2B, "%" %25 and the space %20, while
// "p" and "w" stay as they are.
constexpr const char* kEscapedPassword = "p%26%23%2B%25%20w";

// A TCP port on 127.0.0.1 that accepts connections and never answers.
class SilentService {
 public:
  // Never calls accept: the kernel completes the handshake for a connection in the listen backlog,
  // so a client connects, sends its request and then waits for bytes that do not come. The zeroed
  // address leaves the port at 0, which makes bind pick a free one, and getsockname reads it back
  // for Url.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs a local HTTP service with one route for the parameters and one for PTZ commands, and points
// the global configuration at it. The routes record each request on the service's side while the
// test body reads the records, so the recorded fields and the canned answer are guarded by mu_.
// Only the PTZ route's answer can be changed.
class RaysenseHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Routes().Get(kParamPath, [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content("params ok", "text/plain");
    });
    service_.Routes().Get(kPTZPath, [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Taken only after Record has returned: Record locks the same non-recursive mutex, so
      // holding it across that call would deadlock.
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    service_.Start();
    Configure(service_.Url(""));
  }
  // Held requests run their routes once released: join them before the members they write go.
  void TearDown() override { service_.Stop(); }

  // Replaces the whole global configuration, starting from the defaults, so nothing from an
  // earlier call lingers. A test may call it again to move to another address or a shorter
  // time-out.
  void Configure(const std::string& addr, std::int64_t httpTimeout = 120) {
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->RaysenseCameraAddr = addr;
    cfg->HttpTimeout = httpTimeout;
    cfg->Camera.Raysense = true;
    cfg->RaysenseCamera = {.IP = "127.0.0.1", .Port = 6000, .User = "ad min&x", .Passwd = kPassword, .Enable = true};
    config::SetCfg(cfg);
  }
  // Keeps the target as sent, still escaped, next to the decoded parameters, so a test can check
  // both the wire form and what the service understands. Requests without the credentials leave
  // the last recorded ones in place.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    targets_.push_back(req.target);
    if (req.has_param("rs1_pasd")) password_ = req.get_param_value("rs1_pasd");
    if (req.has_param("rs1_user")) user_ = req.get_param_value("rs1_user");
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // No log line carries the password, raw or escaped.
  void ExpectNoPasswordLogged() {
    for (const std::string& line : log_.Messages()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kEscapedPassword), std::string::npos) << line;
    }
  }

  // Declared before the service and so destroyed after it: lines logged while the service goes
  // down still find the capture alive.
  support::LogCapture log_;
  support::HttpServer service_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string password_, user_;
  int status_ = 200;
  std::string body_ = "done";
};

TEST_F(RaysenseHttp, RunSendsTheEscapedParametersInOrderAndLogsThePasswordMasked) {
  auto h = rs::NewRSServer(ctx_);
  EXPECT_EQ(log_.Count("RS harness: using HTTP proxy mode, addr=" + service_.Url("")), 1u);
  h->Run();
  const std::string query = "?rs1_ip=127.0.0.1&rs1_port=6000&rs1_user=ad%20min%26x&rs1_pasd=";
  // Comparing the whole list also proves that Run sent exactly one request.
  ASSERT_EQ(Targets(), std::vector<std::string>{kParamPath + query + kEscapedPassword});
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(password_, kPassword);  // arrives whole, not cut at "&" or "#"
    EXPECT_EQ(user_, "ad min&x");
  }
  EXPECT_EQ(log_.Count("Setting Raysense camera params: " + service_.Url(kParamPath) + query + "****"), 1u);
  EXPECT_EQ(log_.Count("Set Raysense camera params response: status=200, body=params ok"), 1u);
  ExpectNoPasswordLogged();
}

TEST_F(RaysenseHttp, RunDoesNothingWithoutTheCameraSwitch) {
  // Changes a copy and publishes that, leaving the configuration object already handed out
  // untouched.
  auto cfg = std::make_shared<config::Config>(*config::Cfg());
  cfg->Camera.Raysense = false;
  config::SetCfg(cfg);
  rs::NewRSServer(ctx_)->Run();
  EXPECT_TRUE(Targets().empty());
}

TEST_F(RaysenseHttp, ServiceDownOrSilentKeepsThePasswordOutOfTheLog) {
  {
    // Started only to obtain a real local address, then stopped, so that nothing listens there
    // when Run connects.
    support::HttpServer gone;
    gone.Start();
    Configure(gone.Url(""));
    gone.Stop();
  }
  rs::NewRSServer(ctx_)->Run();
  SilentService silent;
  // The short time-out ends the wait on the silent service; the default of 120 would hold the test
  // up.
  Configure(silent.Url(), 1);
  auto h = rs::NewRSServer(ctx_);
  h->Run();

  const auto errors = log_.Messages(logger::Level::Error);
  // One error from each Run: the first for the stopped service, the second for the silent one.
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_EQ(e.rfind("Failed to set Raysense camera params: ", 0), 0u) << e;
    EXPECT_NE(e.find("rs1_pasd=****"), std::string::npos) << e;
  }
  ExpectNoPasswordLogged();

  // A command waits at most httpTimeout for the silent service.
  const auto started = std::chrono::steady_clock::now();
  tovra::Status s = h->ProcessMessage("Action_PTZ_Command", Value{{"action", "up"}});
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The agent's cancellation ends a request in flight at once, with its reason as the error: in
// Run's line, the password masked, and as a command's result (its acknowledgement text).
TEST_F(RaysenseHttp, CancellationEndsTheRequestInFlight) {
  Configure(service_.Url(""), 20);  // a broken cancellation fails sooner
  service_.Hold();
  // Cancels once the service holds its `held`th request.
  const auto cancelInFlight = [this](int held, const std::function<void(rs::RSHarness&)>& call) {
    auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
    auto h = rs::NewRSServer(ctx);
    std::thread t([&] { call(*h); });
    // An EXPECT, not an ASSERT: returning here would skip the join, and destroying a joinable
    // thread ends the process.
    EXPECT_TRUE(service_.WaitForHeld(held));
    ctx->Cancel();
    t.join();
  };

  cancelInFlight(1, [](rs::RSHarness& h) { h.Run(); });
  EXPECT_EQ(log_.Count("Failed to set Raysense camera params: Get \"" + service_.Url(kParamPath) +
                       "?rs1_ip=127.0.0.1&rs1_port=6000&rs1_user=ad%20min%26x&rs1_pasd=****\": context canceled"),
            1u);
  ExpectNoPasswordLogged();

  // Written by the thread in cancelInFlight and read only after its join, so it needs no lock.
  tovra::Status status;
  cancelInFlight(2, [&](rs::RSHarness& h) {
    status = h.ProcessMessage("Action_PTZ_Command", Value{{"action", "right"}});
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "Get \"" + service_.Url(kPTZPath) + "?camera_direction=4&camera_speed=1\": context canceled");
  // One request per call: a cancelled request is not sent again.
  EXPECT_EQ(service_.Requests(), 2);
}

TEST_F(RaysenseHttp, CommandsBecomeDirectionAndSpeed) {
  auto h = rs::NewRSServer(ctx_);
  // A missing speed becomes 1, while an explicit 0 stays 0 and -3 passes through unclamped.
  struct Case {
    Value msg;
    const char* query;
  };
  const Case cases[] = {
      {{{"action", "up"}}, "camera_direction=1&camera_speed=1"},
      {{{"action", "up"}, {"speed", 0}}, "camera_direction=1&camera_speed=0"},
      {{{"action", "down"}, {"speed", -3}}, "camera_direction=2&camera_speed=-3"},
      {{{"action", "left"}, {"speed", 7}}, "camera_direction=3&camera_speed=7"},
      {{{"action", "right"}}, "camera_direction=4&camera_speed=1"},
      {{{"action", "stop"}}, "camera_direction=0&camera_speed=1"},
      {{{"action", "zoom_in"}}, "camera_direction=5&camera_speed=1"},
      {{{"action", "zoom_out"}, {"speed", 2}}, "camera_direction=6&camera_speed=2"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    tovra::Status s = h->ProcessMessage("Action_PTZ_Command", c.msg);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(s.has_value()) << c.query << ": " << s.error().Text();
    want.push_back(std::string(kPTZPath) + "?" + c.query);
  }
  EXPECT_EQ(Targets(), want);
  EXPECT_EQ(log_.Count("sending PTZ command to Raysense API: " + service_.Url(kPTZPath) +
                       "?camera_direction=3&camera_speed=7"),
            1u);
  EXPECT_EQ(log_.Count("PTZ command executed: direction=left, camera_direction=3, speed=7"), 1u);

  // Action names are case-sensitive, and a missing action is reported as an empty direction.
  for (const auto& [msg, err] : {std::pair<Value, std::string>{Value{{"action", "Up"}}, "invalid direction: Up"},
                                 {Value{{"speed", 3}}, "invalid direction: "}}) {
    tovra::Status s = h->ProcessMessage("Action_PTZ_Command", msg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), err);
  }
  // Still the eight requests of the table: an invalid direction is refused before anything is
  // sent.
  EXPECT_EQ(Targets().size(), want.size());

  // A status of 500 turns into an error that carries both the code and the body.
  Answer(500, "camera busy");
  tovra::Status s = h->ProcessMessage("Action_PTZ_Command", Value{{"action", "stop"}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "API returned status 500: camera busy");
}

}  // namespace
