// The UniPod gimbal against a UDP socket on 127.0.0.1: the frame of each action, the speed
// rules and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/udp_receiver.hpp"
#include "tovra/context.hpp"
#include "unipod/camera_server.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

// Puts a local UDP socket in the gimbal's place and sends commands through a real CameraServer.
// The server is declared last, so the log capture and the socket exist before it and outlive it.
class UniPod : public ::testing::Test {
 protected:
  // The server is already built when this runs, and a test may call Configure again between
  // commands, so the address has to be read from the configuration for each command.
  void SetUp() override { Configure(gimbal_.Address()); }
  static void Configure(const std::string& addr) {
    // Starts from the defaults and installs a whole new configuration, so no setting of an earlier
    // test remains.
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->UniPod.UDPAddr = addr;
    config::SetCfg(cfg);
  }
  // The datagrams one command sends.
  std::vector<std::string> Sent(const Value& msg, tovra::Status* out) {
    // Drops what earlier commands sent, so that only this command's datagrams are returned.
    gimbal_.Clear();
    *out = server_->ProcessMessage("Action_PTZ_Command", msg);
    const std::size_t n = out->has_value() ? 1 : 0;
    gimbal_.WaitFor(n);
    // Waits a little longer for one datagram more than expected. Without this a surplus frame, or
    // one sent by a failed command, could arrive after the check.
    gimbal_.WaitFor(n + 1, 100ms);
    std::vector<std::string> texts;
    for (const auto& d : gimbal_.Received()) texts.push_back(support::Hex(d.data));
    return texts;
  }

  support::LogCapture log_;
  support::UdpReceiver gimbal_;
  std::shared_ptr<unipod::CameraServer> server_ =
      unipod::NewCameraServer(tovra::Context::WithCancel(tovra::Context::Background()));
};

TEST_F(UniPod, EachActionIsOneFrameWithItsControlAndSum) {
  struct Case {
    Value msg;
    // The last byte is the low byte of the sum of the five before it. For up, AA + 55 + 10 + 02 +
    // 01 = 112 in hex, which leaves 12. The speed is not in the frame.
    const char* frame;
    // Speeds from 1 to 10 are kept. A missing one and the values -2, 0 and 11 all become 5.
    const char* executed;  // the speed as chosen
  };
  const Case cases[] = {
      {{{"action", "up"}, {"speed", 3}}, "AA 55 10 02 01 12", "action=up, control=0x01, speed=3"},
      {{{"action", "down"}, {"speed", 10}}, "AA 55 10 02 02 13", "action=down, control=0x02, speed=10"},
      {{{"action", "left"}, {"speed", 1}}, "AA 55 10 02 03 14", "action=left, control=0x03, speed=1"},
      {{{"action", "right"}}, "AA 55 10 02 04 15", "action=right, control=0x04, speed=5"},
      {{{"action", "stop"}, {"speed", -2}}, "AA 55 10 02 00 11", "action=stop, control=0x00, speed=5"},
      {{{"action", "zoom_in"}, {"speed", 11}}, "AA 55 10 02 10 21", "action=zoom_in, control=0x10, speed=5"},
      {{{"action", "zoom_out"}, {"speed", 0}}, "AA 55 10 02 11 22", "action=zoom_out, control=0x11, speed=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    tovra::Status s;
    EXPECT_EQ(Sent(c.msg, &s), std::vector<std::string>{c.frame});
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(log_.Count(std::string("PTZ command executed: ") + c.executed), 1u);
  }
  // This log line gives the frame in lower case without blanks, unlike the text made by
  // support::Hex.
  EXPECT_EQ(log_.Count("PTZ command sent: control=0x11, speed=0x05, frame=aa5510021122"), 1u);
}

TEST_F(UniPod, BadCommandsAndAddressesFailWithTheirText) {
  struct Case {
    const char* name;
    Value msg;
    std::string addr;
    // Only the start of the error text, because what follows a failed look-up depends on the
    // system's resolver.
    std::string err;
  };
  const Case cases[] = {
      {"no action", {{"speed", 3}}, gimbal_.Address(), "action is required"},
      {"null data", Value(), gimbal_.Address(), "action is required"},
      {"letter case", {{"action", "Up"}}, gimbal_.Address(), "invalid direction: Up"},
      {"no port", {{"action", "up"}}, "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"bad host", {{"action", "up"}}, "nosuch.invalid:8000", "lookup nosuch.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.addr);
    tovra::Status s;
    EXPECT_TRUE(Sent(c.msg, &s).empty());
    ASSERT_FALSE(s.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.error().Text().rfind(c.err, 0), 0u) << s.error().Text();
  }
  const auto errors = log_.Messages(logger::Level::Error);
  // Five commands failed but only two reached the error level, and the first of those is the
  // missing port. The refused actions before it are returned to the caller without such an entry.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to resolve UDP address: address 127.0.0.1: missing port in address");

  // The address is still the unknown host of the last case, yet the error is about the speed's
  // type, so the message is decoded before the address is looked up.
  tovra::Status s = server_->ProcessMessage("Action_PTZ_Command", Value{{"action", "up"}, {"speed", "x"}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("json: cannot unmarshal string", 0), 0u) << s.error().Text();
}

}  // namespace
