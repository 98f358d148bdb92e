// The Raysense camera head over UDP, against a socket on 127.0.0.1: the bytes of every packet,
// the activation before the first command, and a camera address that does not resolve.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "rs/harness.hpp"
#include "support/log_capture.hpp"
#include "support/udp_receiver.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

// "55 AA 1D 00 01" followed by `zeros` zero bytes and the checksum.
std::string Packet(const std::string& head, int zeros, const std::string& checksum) {
  // With an empty head the result starts with a space, so Packet("", 20, "ED") can be appended to
  // a longer head: 12 bytes written out, 20 zeros and the checksum make a 33-byte packet. In the
  // packets expected here the checksum is the XOR of the bytes before it, as in 55^AA^1D^00^01 =
  // E3.
  std::string out = head;
  for (int i = 0; i < zeros; ++i) out += " 00";
  return out + " " + checksum;
}

std::vector<std::string> Texts(const std::vector<support::Datagram>& got) {
  std::vector<std::string> out;
  for (const auto& d : got) out.push_back(support::Hex(d.data));
  return out;
}

// The activation sequence as the camera head receives it.
const std::vector<std::string> kActivation = {
    Packet("55 AA 2A 05 FF", 40, "2F"),  // debug
    Packet("55 AA 1D 00 AA", 27, "48"),  // mode enable
    Packet("55 AA 1D 00 03", 27, "E1"),  // mode follow
    Packet("55 AA 17 00 03", 21, "EB"),  // short mode follow
    Packet("55 AA 0A 01 0A", 8, "FE"),   // zoom field of view
    Packet("55 AA 0A 01 38", 8, "CC"),   // auto focus on
};
// Expected in front of the pan, tilt and stop packets below, but not in front of a zoom packet.
const std::string kManual = Packet("55 AA 1D 00 01", 27, "E3");

// Starts from the defaults, so no setting of an earlier test is left over. It has to come before
// Made, which builds and runs the harness at once.
void Configure(const std::string& ip, int port) {
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->RaysenseCamera.IP = ip;
  cfg->RaysenseCamera.Port = port;
  cfg->RaysenseCamera.UseUDP = true;
  config::SetCfg(cfg);
}

// The members exist before SetUp runs, so the port it publishes is one that camera_ already holds.
// log_ is declared first and therefore captures before the harness logs and outlives the other
// members.
class RaysenseUdp : public ::testing::Test {
 protected:
  void SetUp() override { Configure("127.0.0.1", camera_.Port()); }
  // The 1 ms waits keep the activation from slowing the tests. Made({}) passes default options
  // instead and so brings back the harness's own waits.
  std::shared_ptr<rs::RSHarness> Made(rs::RSUdpOptions options = {.DebugWait = 1ms, .StepWait = 1ms}) {
    auto h = rs::NewRSServer(ctx_, options);
    h->Run();
    return h;
  }
  // The datagrams of one command (sends are done when ProcessMessage returns).
  std::vector<std::string> Sent(rs::RSHarness& h, const Value& msg, std::size_t n, tovra::Status* out = nullptr) {
    // Clearing first drops the packets of earlier commands, so the returned list belongs to this
    // command.
    camera_.Clear();
    tovra::Status s = h.ProcessMessage("Action_PTZ_Command", msg);
    if (out != nullptr) *out = s;
    camera_.WaitFor(n);
    camera_.WaitFor(n + 1, 100ms);  // and nothing more
    return Texts(camera_.Received());
  }

  support::LogCapture log_;
  support::UdpReceiver camera_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
};

TEST_F(RaysenseUdp, FirstCommandActivatesOnceWithItsWaitsEvenWhenItsActionIsInvalid) {
  auto h = Made({});  // the real waits
  const std::string target = "127.0.0.1:" + std::to_string(camera_.Port());
  EXPECT_EQ(log_.Count("RS harness: using UDP direct mode, target=" + target), 1u);
  EXPECT_EQ(log_.Count("RS UDP: connected, remote=" + target), 1u);

  // "tilt" is refused, but the six activation packets still go out: the activation does not depend
  // on the action being valid.
  tovra::Status first = h->ProcessMessage("Action_PTZ_Command", Value{{"action", "tilt"}});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "invalid action: tilt");
  auto got = camera_.WaitFor(6);
  ASSERT_EQ(Texts(got), kActivation);
  // gap(i) is the time between packets i and i+1. The limits are lower bounds, so a longer gap
  // passes; gap(2), between the two follow packets, is not checked.
  auto gap = [&](int i) { return got[i + 1].at - got[i].at; };
  EXPECT_GE(gap(0), 950ms);  // after debug
  EXPECT_GE(gap(1), 95ms);   // after enable
  EXPECT_GE(gap(3), 95ms);   // after short mode
  EXPECT_GE(gap(4), 95ms);   // after zoom fov
  EXPECT_EQ(log_.Count("RS UDP: starting activation sequence, target=" + target), 1u);
  EXPECT_EQ(log_.Count("RS UDP: activation sequence sent"), 1u);

  // Speed 4 to the left: pan -12000, mode select 1; no second activation.
  EXPECT_EQ(Sent(*h, Value{{"action", "left"}, {"speed", 4}}, 2),
            (std::vector<std::string>{kManual, "55 AA 1D 00 FF D1 20 00 00 00 00 01" + Packet("", 20, "ED")}));
  EXPECT_EQ(log_.Count("RS UDP: triggering activation before first PTZ command"), 1u);
  // One speed step is 3000, so speed 4 gives 12000, negative for left. In the packet above, D1 20
  // is -12000 as a 16-bit two's complement number, high byte first.
  EXPECT_EQ(log_.Count("RS UDP PTZ cmd: action=left speed=4 pan=-12000 tilt=0"), 1u);
  EXPECT_EQ(log_.Count("RS1 发送数据: 长度=33 数据=[" + kManual + "]"), 1u);
}

TEST_F(RaysenseUdp, ActionsAndSpeedsBecomePackets) {
  auto h = Made();
  // Six activation packets and three for stop make 9. With these gone, the cases below see just
  // their own packets.
  Sent(*h, Value{{"action", "stop"}}, 9);  // the activation, then stop

  struct Case {
    const char* name;
    Value msg;
    std::vector<std::string> want;
  };
  // Pan and tilt take 3000 per speed step, held at 30000: speed 12 gives 30000 (75 30), not 36000.
  // Speed 0 and no speed count as 1 and give 3000 (0B B8). Right and up are positive, left and
  // down negative. The largest speed would overflow 32 bits if multiplied before the cap; -30000
  // (8A D0) is expected. Zoom sends the number as it is: 300 is 01 2C.
  const Case cases[] = {
      {"stop ends a zoom too", {{"action", "stop"}},
       {kManual, Packet("55 AA 1D 00 FF", 27, "1D"), Packet("55 AA 0A 01 03", 8, "F7")}},
      {"zoom in 300", {{"action", "zoom_in"}, {"speed", 300}}, {"55 AA 0A 01 01 01 2C" + Packet("", 6, "D8")}},
      {"zoom out, no speed", {{"action", "zoom_out"}}, {"55 AA 0A 01 02 00 01" + Packet("", 6, "F7")}},
      {"speed 12 caps at 30000", {{"action", "up"}, {"speed", 12}},
       {kManual, "55 AA 1D 00 FF 00 00 75 30 00 00 01" + Packet("", 20, "59")}},
      {"speed 0 as 1", {{"action", "right"}, {"speed", 0}},
       {kManual, "55 AA 1D 00 FF 0B B8 00 00 00 00 01" + Packet("", 20, "AF")}},
      {"largest speed", {{"action", "down"}, {"speed", 2147483647}},
       {kManual, "55 AA 1D 00 FF 00 00 8A D0 00 00 01" + Packet("", 20, "46")}},
      {"absent speed as 1", {{"action", "left"}},
       {kManual, "55 AA 1D 00 FF F4 48 00 00 00 00 01" + Packet("", 20, "A0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovra::Status s;
    EXPECT_EQ(Sent(*h, c.msg, c.want.size(), &s), c.want);
    EXPECT_TRUE(s.has_value());
  }
  EXPECT_EQ(log_.Count("RS UDP visible ctrl: 0x01 speed=300"), 1u);
  EXPECT_EQ(log_.Count("RS UDP PTZ cmd: action=up speed=12 pan=0 tilt=30000"), 1u);

  // Actions match by exact letter case, and a null message gives the same error as an empty
  // action. Each must send no packet.
  const std::pair<Value, const char*> invalid[] = {
      {Value{{"action", "Up"}}, "invalid action: Up"}, {Value{{"action", ""}}, "invalid action: "},
      {Value(), "invalid action: "}};
  for (const auto& [msg, want] : invalid) {
    tovra::Status s;
    EXPECT_TRUE(Sent(*h, msg, 0, &s).empty());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), want);
  }
  // A speed given as text is a decoding error and does not fall back to 1.
  tovra::Status s = h->ProcessMessage("Action_PTZ_Command", Value{{"action", "up"}, {"speed", "fast"}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("json: cannot unmarshal string", 0), 0u) << s.error().Text();
}

TEST_F(RaysenseUdp, UnresolvableAddressFailsEveryCommand) {
  // Replaces what SetUp published. Names under .invalid are reserved and do not resolve, so the
  // lookup fails.
  Configure("nosuch.invalid", 6000);
  auto h = Made();
  const auto errors = log_.Messages(logger::Level::Error);
  // Both entries are indexed below. The end of the lookup text varies with the system, hence the
  // comparison by prefix.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("RS UDP: resolve remote addr failed: lookup nosuch.invalid: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "RS UDP: dial <nil> failed: missing address");

  for (int i = 0; i < 2; ++i) {
    tovra::Status s = h->ProcessMessage("Action_PTZ_Command", Value{{"action", "up"}});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "UDP connection not initialized");
  }
  // Two commands ran but the failure is logged once: the second command does not try the
  // activation again.
  EXPECT_EQ(log_.Count("RS activate: debug packet failed: UDP connection not initialized"), 1u);
  EXPECT_EQ(log_.Count("RS UDP: activation sequence sent"), 0u);
  h->Stop();
}

}  // namespace
