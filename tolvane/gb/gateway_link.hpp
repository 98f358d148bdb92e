// The WebSocket settings of the robot's local gateway links (GB28181 and GA/T 1400).
#pragma once

#include <string>

#include "ws/client.hpp"

namespace gb {

// `url` with the timings of section wsClient (seconds; 0 takes the client's default) and no
// extra header.
ws::ClientConfig GatewayLink(const std::string& url);

}  // namespace gb
