// The Raysense camera head driven by UDP packets; the first command runs the activation first.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rs/harness.hpp"
#include "tovra/udp.hpp"

namespace rs {

class RSUdpHarness final : public RSHarness {
 public:
  RSUdpHarness(tovra::ContextPtr ctx, RSUdpOptions options);

  // Opens the socket to the camera head.
  void Run() override;
  void Stop() override;
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

 private:
  void activate();
  tovra::Status sendManualPTZ(const std::string& action, std::int32_t speed);
  tovra::Status sendVisibleCtrl(std::uint8_t control, std::int32_t speed);
  tovra::Status sendUDP(std::span<const std::uint8_t> data);

  tovra::ContextPtr _ctx;  // kept, not used
  const RSUdpOptions options_;
  std::optional<tovra::UdpAddr> _remote_addr;
  // Written by Run and Stop on the main task, read by commands on the dispatcher.
  std::mutex conn_mu_;
  std::unique_ptr<tovra::UdpConn> _conn;
  std::mutex _first_ptz_mu;
  bool _first_ptz = false;
};

std::shared_ptr<RSUdpHarness> NewRSUdpHarness(tovra::ContextPtr ctx, RSUdpOptions options = {});

}  // namespace rs
