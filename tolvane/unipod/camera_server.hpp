// The UniPod gimbal camera: one UDP frame per pan-tilt-zoom command, nothing read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace unipod {

inline constexpr std::uint16_t PTZFrameHeader = 0xAA55;
inline constexpr std::uint8_t PTZCommandByte = 0x10;
inline constexpr std::uint8_t PTZDataLength = 2;
inline constexpr std::uint8_t PTZDefaultSpeed = 5;
inline constexpr std::uint8_t PTZStop = 0x00;
inline constexpr std::uint8_t PTZUp = 0x01;
inline constexpr std::uint8_t PTZDown = 0x02;
inline constexpr std::uint8_t PTZLeft = 0x03;
inline constexpr std::uint8_t PTZRight = 0x04;
inline constexpr std::uint8_t PTZZoomIn = 0x10;
inline constexpr std::uint8_t PTZZoomOut = 0x11;

inline constexpr const char* kDefaultUDPAddr = "192.168.1.100:8000";

struct ptzData {
  std::string Action;
  std::int32_t Speed = -1;  // -1 until decoded: an absent speed
  static constexpr auto Fields() {
    using Self = ptzData;
    return std::tuple{TOVRA_FIELD(Action, "action"), TOVRA_FIELD(Speed, "speed")};
  }
};

tovra::Result<std::uint8_t> directionToControl(const std::string& action);

// Builds the frame and sends it to unipod.unipodUDPAddr as one datagram.
tovra::Status SendPTZCommand(std::uint8_t control, std::uint8_t speed);

// AA 55 10 02 control, then the 8-bit sum of those five bytes. The speed takes byte 5 only
// until the sum overwrites it, so it never reaches the camera.
std::vector<std::uint8_t> BuildFrame(std::uint8_t control, std::uint8_t speed);

// Commands run on the dispatcher's task; the outcome is the frame's acknowledgement.
class CameraServer final : public server::IMessage {
 public:
  explicit CameraServer(tovra::ContextPtr ctx) : ctx(std::move(ctx)) {}
  void Run() {}
  void Stop() {}
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

 private:
  tovra::ContextPtr ctx;  // kept, not used
};

std::shared_ptr<CameraServer> NewCameraServer(tovra::ContextPtr ctx);

}  // namespace unipod
