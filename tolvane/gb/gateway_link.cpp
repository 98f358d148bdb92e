/*
 * Turns the configured wsClient section and one URL into client settings, reading the
 * configuration anew on each call.
 */
#include "gb/gateway_link.hpp"

#include <chrono>

#include "config/config.hpp"

namespace gb {

ws::ClientConfig GatewayLink(const std::string& url) {
  // Copied, so the values do not depend on the pointer Cfg() returns.
  const config::WSClient s = config::Cfg()->WSClient;
  using std::chrono::seconds;
  return {.URL = url,
          .ReconnectInterval = seconds(s.ReconnectInterval),
          .MaxReconnectAttempts = s.MaxReconnectAttempts,
          .HandshakeTimeout = seconds(s.HandshakeTimeout),
          .SkipTLSVerify = s.SkipTLSVerify,
          .PingInterval = seconds(s.PingInterval),
          .PingTimeout = seconds(s.PingTimeout)};
}

}  // namespace gb
