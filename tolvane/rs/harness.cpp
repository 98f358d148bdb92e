/*
 * Picks the camera handler, UDP or HTTP, from the configuration as it stands at the call; the
 * caller must still call Run on the result.
 */
#include "rs/harness.hpp"

#include "config/config.hpp"
#include "logger/log.hpp"
#include "rs/server.hpp"
#include "rs/udp_harness.hpp"

namespace rs {

std::shared_ptr<RSHarness> NewRSServer(tovra::ContextPtr ctx, RSUdpOptions udp) {
  const auto cfg = config::Cfg();
  if (cfg->RaysenseCamera.UseUDP) {
    logger::Log().Infof("RS harness: using UDP direct mode, target=%s:%d", cfg->RaysenseCamera.IP,
                        cfg->RaysenseCamera.Port);
    // The waits in `udp` matter only here; the HTTP handler takes none.
    return NewRSUdpHarness(std::move(ctx), udp);
  }
  logger::Log().Infof("RS harness: using HTTP proxy mode, addr=%s", cfg->RaysenseCameraAddr);
  return std::make_shared<RSServer>(std::move(ctx));
}

}  // namespace rs
