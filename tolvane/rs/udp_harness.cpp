/*
 * Turns pan, tilt and zoom commands into UDP packets. The constructor resolves the address, Run
 * opens the socket, and ProcessMessage decodes a command and hands it to a sender; all packets
 * leave through sendUDP. The first command also sets off the activation sequence, which blocks the
 * calling thread while it waits between packets. After a failed resolve or dial there is no
 * connection, and commands return an error. One mutex guards the connection, another the
 * first-command flag.
 */
#include "rs/udp_harness.hpp"

#include <thread>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "rs/packets.hpp"
#include "tovra/format.hpp"

namespace rs {

RSUdpHarness::RSUdpHarness(tovra::ContextPtr ctx, RSUdpOptions options) : _ctx(std::move(ctx)), options_(options) {
  const auto cfg = config::Cfg();
  // Resolved once, here: later configuration changes do not reach this harness, and after a
  // failure Run has nothing to dial.
  auto addr = tovra::ResolveUDPAddr(tovra::Sprintf("%s:%d", cfg->RaysenseCamera.IP, cfg->RaysenseCamera.Port));
  if (!addr) {
    logger::Log().Errorf("RS UDP: resolve remote addr failed: %v", addr.error());
    return;
  }
  _remote_addr = *addr;
}

std::shared_ptr<RSUdpHarness> NewRSUdpHarness(tovra::ContextPtr ctx, RSUdpOptions options) {
  return std::make_shared<RSUdpHarness>(std::move(ctx), options);
}

void RSUdpHarness::Run() {
  auto& log = logger::Log();
  const std::string remote = _remote_addr ? _remote_addr->String() : "<nil>";
  if (!_remote_addr) {
    log.Errorf("RS UDP: dial %s failed: %v", remote, "missing address");
    return;
  }
  auto conn = tovra::UdpConn::Dial(*_remote_addr);
  if (!conn) {
    log.Errorf("RS UDP: dial %s failed: %v", remote, conn.error());
    return;
  }
  {
    // The dial is done before locking, so the lock is held only for the handover.
    std::lock_guard lock(conn_mu_);
    _conn = std::move(*conn);
  }
  log.Infof("RS UDP: connected, remote=%s", remote);
}

void RSUdpHarness::Stop() {
  std::lock_guard lock(conn_mu_);
  _conn.reset();
}

tovra::Status RSUdpHarness::ProcessMessage(const std::string&, const tovra::Value& msg) {
  bool first = false;
  {
    std::lock_guard lock(_first_ptz_mu);
    // Tested and set under one lock, before activation starts, so the sequence is begun at most
    // once per harness even if two commands arrive together.
    first = !_first_ptz;
    _first_ptz = true;
  }
  if (first) {
    logger::Log().Infof("RS UDP: triggering activation before first PTZ command");
    activate();
  }

  auto data = tovra::ConvertParam<ptzData>(msg);
  if (!data) return tovra::Fail(data.error());
  // 0 and negatives become 1, which also keeps the joystick value positive.
  if (data->Speed <= 0) data->Speed = 1;
  const std::string& action = data->Action;
  if (action == "up" || action == "down" || action == "left" || action == "right" || action == "stop") {
    return sendManualPTZ(action, data->Speed);
  }
  if (action == "zoom_in") return sendVisibleCtrl(vis_ctrl_zoom_in, data->Speed);
  if (action == "zoom_out") return sendVisibleCtrl(vis_ctrl_zoom_out, data->Speed);
  return tovra::Fail(tovra::Sprintf("invalid action: %s", action));
}

// With the default waits this takes 1.3 s: 1 s after the debug packet and 0.1 s each after enable,
// short mode and zoom fov. The first failed send ends the sequence; its error is only logged, and
// the pending command is still tried.
void RSUdpHarness::activate() {
  auto& log = logger::Log();
  log.Infof("RS UDP: starting activation sequence, target=%s", _remote_addr ? _remote_addr->String() : "<nil>");
  struct Step {
    std::vector<std::uint8_t> packet;
    std::chrono::nanoseconds wait;
    const char* failed;
  };
  const Step steps[] = {
      {buildDebugPacket(), options_.DebugWait, "RS activate: debug packet failed: %v"},
      {buildModePacket(ctrl_mode_enable, 0, 0, 0, mode_sel_joystick_off), options_.StepWait,
       "RS activate: enable packet failed: %v"},
      {buildModePacket(ctrl_mode_follow, 0, 0, 0, mode_sel_joystick_off), {}, "RS activate: follow packet failed: %v"},
      {buildShortModePacket(ctrl_mode_follow), options_.StepWait, "RS activate: short mode packet failed: %v"},
      {buildVisPacket(vis_ctrl_zoom_fov, 0), options_.StepWait, "RS activate: zoom fov packet failed: %v"},
      {buildVisPacket(vis_ctrl_af_on, 0), {}, "RS activate: af on packet failed: %v"},
  };
  for (const Step& step : steps) {
    if (auto sent = sendUDP(step.packet); !sent) {
      log.Errorf(step.failed, sent.error());
      return;
    }
    // sendUDP has released conn_mu_ by now, so this harness's Stop need not wait out the sleep.
    if (step.wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(step.wait);
  }
  log.Infof("RS UDP: activation sequence sent");
}

tovra::Status RSUdpHarness::sendManualPTZ(const std::string& action, std::int32_t speed) {
  // At most 30000, so both v and -v fit in int16_t. Speed 2 gives 6000: "down" sends tilt -6000,
  // "right" sends pan 6000. "stop" leaves both at 0 and selects joystick off.
  const auto v = static_cast<std::int16_t>(toJoystickVal(speed));
  std::int16_t pan = 0, tilt = 0;
  std::uint8_t modeSelect = mode_sel_joystick_on;
  if (action == "up") tilt = v;
  if (action == "down") tilt = static_cast<std::int16_t>(-v);
  if (action == "left") pan = static_cast<std::int16_t>(-v);
  if (action == "right") pan = v;
  if (action == "stop") modeSelect = mode_sel_joystick_off;

  if (auto s = sendUDP(buildModePacket(ctrl_mode_manual, 0, 0, 0, mode_sel_joystick_off)); !s) return s;
  if (auto s = sendUDP(buildModePacket(ctrl_mode_joystick, pan, tilt, 0, modeSelect)); !s) return s;
  // "stop" also ends a running zoom.
  if (action == "stop") {
    if (auto s = sendUDP(buildVisPacket(vis_ctrl_zoom_stop, 0)); !s) return s;
  }
  logger::Log().Infof("RS UDP PTZ cmd: action=%s speed=%d pan=%d tilt=%d", action, speed, pan, tilt);
  return {};
}

// The speed goes out without the joystick factor: "zoom_in" at speed 2 puts 00 02 in the payload.
tovra::Status RSUdpHarness::sendVisibleCtrl(std::uint8_t control, std::int32_t speed) {
  const auto packet = buildVisPacket(control, speed);
  logger::Log().Infof("RS UDP visible ctrl: 0x%02X speed=%d", static_cast<int>(control), speed);
  return sendUDP(packet);
}

tovra::Status RSUdpHarness::sendUDP(std::span<const std::uint8_t> data) {
  // Held across the write, so Stop cannot destroy the connection in the middle of a send. Success
  // does not mean arrival, which UDP does not confirm.
  std::lock_guard lock(conn_mu_);
  if (!_conn) return tovra::Fail("UDP connection not initialized");
  if (auto sent = _conn->Write(data); !sent) return tovra::Fail(tovra::Errorf("send udp failed: %w", sent.error()));
  logger::Log().Debugf("RS1 发送数据: 长度=%d 数据=[% X]", data.size(), std::vector<std::uint8_t>(data.begin(), data.end()));
  return {};
}

}  // namespace rs
