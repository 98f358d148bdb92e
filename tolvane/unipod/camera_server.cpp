/*
 * Turns a decoded camera message into one UDP frame. ProcessMessage checks the action, maps it to
 * a control byte and settles the speed, then SendPTZCommand builds the frame, resolves the target
 * and sends. The socket lives for one command only, so no connection state passes from one command
 * to the next. The first failing step ends the command and its error goes back to the caller.
 */
#include "unipod/camera_server.hpp"

#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/udp.hpp"

namespace unipod {

std::shared_ptr<CameraServer> NewCameraServer(tovra::ContextPtr ctx) { return std::make_shared<CameraServer>(std::move(ctx)); }

// The match is exact and case-sensitive; "Up" or an unknown word is an error, so no frame is sent
// for it.
tovra::Result<std::uint8_t> directionToControl(const std::string& action) {
  if (action == "up") return PTZUp;
  if (action == "down") return PTZDown;
  if (action == "left") return PTZLeft;
  if (action == "right") return PTZRight;
  if (action == "stop") return PTZStop;
  if (action == "zoom_in") return PTZZoomIn;
  if (action == "zoom_out") return PTZZoomOut;
  return tovra::Fail(tovra::Sprintf("invalid direction: %s", action));
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t control, std::uint8_t speed) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(PTZFrameHeader >> 8),
                                  static_cast<std::uint8_t>(PTZFrameHeader & 0xFF),
                                  PTZCommandByte,
                                  PTZDataLength,
                                  control,
                                  speed};
  std::uint8_t sum = 0;
  // The sum wraps at 8 bits. For PTZUp: AA + 55 = FF, + 10 = 10F, kept as 0F, + 02 = 11, + 01 =
  // 12, so the frame is AA 55 10 02 01 12.
  for (std::size_t i = 0; i < 5; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  frame[5] = sum;
  return frame;
}

tovra::Status SendPTZCommand(std::uint8_t control, std::uint8_t speed) {
  auto& log = logger::Log();
  const auto frame = BuildFrame(control, speed);
  std::string target = config::Cfg()->UniPod.UDPAddr;
  // An address left empty in the configuration falls back to the built-in one.
  if (target.empty()) target = kDefaultUDPAddr;
  auto addr = tovra::ResolveUDPAddr(target);
  if (!addr) {
    log.Errorf("Failed to resolve UDP address: %v", addr.error());
    return tovra::Fail(addr.error());
  }
  auto conn = tovra::UdpConn::Dial(*addr);
  if (!conn) {
    log.Errorf("Failed to dial UDP: %v", conn.error());
    return tovra::Fail(conn.error());
  }
  if (auto sent = (*conn)->Write(frame); !sent) {
    log.Errorf("Failed to send PTZ command: %v", sent.error());
    return sent;
  }
  log.Infof("PTZ command sent: control=0x%02X, speed=0x%02X, frame=%x", static_cast<int>(control),
            static_cast<int>(speed), frame);
  return {};
}

tovra::Status CameraServer::ProcessMessage(const std::string&, const tovra::Value& msg) {
  auto data = tovra::ConvertParam<ptzData>(msg);
  if (!data) return tovra::Fail(data.error());
  if (data->Action.empty()) return tovra::Fail("action is required");
  auto control = directionToControl(data->Action);
  if (!control) return tovra::Fail(control.error());
  // The range is tested on the 32-bit value before narrowing, as 300 would otherwise wrap to 44.
  // Values outside 1 to 10, including the -1 of an absent speed, become PTZDefaultSpeed.
  const std::uint8_t speed =
      data->Speed >= 1 && data->Speed <= 10 ? static_cast<std::uint8_t>(data->Speed) : PTZDefaultSpeed;
  if (auto sent = SendPTZCommand(*control, speed); !sent) return sent;
  logger::Log().Infof("PTZ command executed: action=%s, control=0x%02X, speed=%d", data->Action,
                      static_cast<int>(*control), static_cast<int>(speed));
  return {};
}

}  // namespace unipod
