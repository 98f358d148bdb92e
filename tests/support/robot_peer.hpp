// Runs tests/robot_peer (the stand-in for the robot's request/reply services) as a child
// process for one test. Its DDS transports come from the test's environment (the loopback
// default profile), which the child inherits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace support {

// Where the build puts the peer and the shared library.
std::filesystem::path RobotPeerPath();
std::filesystem::path QuorrelLibraryPath();

class RobotPeer {
 public:
  // Starts the peer with the script (see the top of tests/robot_peer/robot_peer.cpp) and waits
  // until it serves; throws when it does not within ready_timeout. The "c" mode is given the
  // shared library of this build. With stamp each record holds "receivedNs" (CLOCK_MONOTONIC at
  // receipt).
  explicit RobotPeer(const nlohmann::json& script,
                     std::chrono::milliseconds ready_timeout = std::chrono::seconds(20), bool stamp = false);
  // Stops the peer (killed when it does not stop in time).
  ~RobotPeer();
  RobotPeer(const RobotPeer&) = delete;
  RobotPeer& operator=(const RobotPeer&) = delete;

  // Closes the peer's input, which shuts its services down (waiting for running handlers), and
  // waits for its end: its exit status, or -1 when it did not end normally in time.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The requests recorded so far, one object per request, in arrival order.
  std::vector<nlohmann::json> Requests() const;

  // Waits until at least count requests are recorded; false after timeout.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int status_ = -1;
};

}  // namespace support
