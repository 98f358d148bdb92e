/*
 * Starts the peer with a script file and a record file in a temporary folder, then blocks until it
 * prints "ready". Requests are read back from the record file, so tests see them by polling, with
 * no channel to the peer. Stop closes the peer's input and keeps its exit status.
 */
#include "support/robot_peer.hpp"

#include <stdexcept>
#include <string>
#include <thread>

namespace support {

std::filesystem::path RobotPeerPath() {
  return std::filesystem::path(TOLVANE_BINARY_DIR) / "tests/robot_peer/robot_peer";
}

std::filesystem::path QuorrelLibraryPath() {
  return std::filesystem::path(TOLVANE_BINARY_DIR) / "libQuorrel.so";
}

RobotPeer::RobotPeer(const nlohmann::json& script, std::chrono::milliseconds ready_timeout, bool stamp) {
  const std::filesystem::path script_path = dir_.Write("script.json", script.dump());
  std::vector<std::string> argv{RobotPeerPath().string(), "--script", script_path.string(), "--record",
                                (dir_ / "requests.jsonl").string(), "--library", QuorrelLibraryPath().string()};
  if (stamp) argv.push_back("--stamp");
  child_ = std::make_unique<ChildProcess>(argv);
  if (!child_->WaitForLine([](const std::string& line) { return line == "ready"; },
                           ready_timeout)) {
    // A throwing constructor skips ~RobotPeer, so Stop does not run here; child_ and dir_ are
    // still destroyed as members.
    throw std::runtime_error("robot_peer did not get ready");
  }
}

RobotPeer::~RobotPeer() { Stop(); }

int RobotPeer::Stop(std::chrono::milliseconds timeout) {
  // child_ is dropped after the first stop, so later calls, the destructor's included, just return
  // the stored status.
  if (child_) {
    child_->CloseStdin();
    status_ = child_->Wait(timeout);
    child_.reset();
  }
  return status_;
}

std::vector<nlohmann::json> RobotPeer::Requests() const {
  std::vector<nlohmann::json> requests;
  const std::string text = ReadFile(dir_ / "requests.jsonl");
  // Only whole lines: the peer may be writing the last one.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Blank lines are skipped. With two full lines and half a third, two objects are returned and
    // the rest waits for a later call.
    if (end > start) requests.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return requests;
}

bool RobotPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass reads the whole record again. The count is tested before the deadline, so even a
  // zero timeout gets one look.
  while (Requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace support
