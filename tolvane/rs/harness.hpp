// The Raysense camera's pan-tilt-zoom commands: through its HTTP service on the robot
// (RSServer) or as UDP packets straight to the camera head (RSUdpHarness).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace rs {

// The command data of both ways.
struct ptzData {
  std::string Action;
  std::int32_t Speed = -1;  // -1 until decoded: an absent speed
  static constexpr auto Fields() {
    using Self = ptzData;
    return std::tuple{TOVRA_FIELD(Action, "action"), TOVRA_FIELD(Speed, "speed")};
  }
};

// Both Raysense handlers. ProcessMessage carries one command out on the dispatcher's task.
class RSHarness : public server::IMessage {
 public:
  // Called once by start-up.
  virtual void Run() = 0;
  // Releases what Run opened.
  virtual void Stop() = 0;
};

// The waits of the UDP activation sequence.
struct RSUdpOptions {
  std::chrono::nanoseconds DebugWait = std::chrono::seconds(1);           // after the debug packet
  std::chrono::nanoseconds StepWait = std::chrono::milliseconds(100);     // after enable, short mode, zoom fov
};

// RSUdpHarness when raysenseCamera.use_udp is set, else RSServer.
std::shared_ptr<RSHarness> NewRSServer(tovra::ContextPtr ctx, RSUdpOptions udp = {});

}  // namespace rs
