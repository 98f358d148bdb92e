// A stand-in fleet platform: a real WebSocket server on 127.0.0.1 (ws or wss) that checks the
// agent's request path and API-key header, sends frames, records every frame the agent writes,
// can go silent (no pongs) and can be killed and brought back on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificate.hpp"

namespace support {

// Polls `pred` every few milliseconds until it holds or `timeout` passed; its last result.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct PlatformOptions {
  bool tls = false;
  std::optional<TestCertificate> certificate;  // wss: default MakeTestCertificate()
  std::string path = "/";                      // expected request target; empty: any
  std::string header_name;                     // expected handshake header (any letter case); empty: none
  std::string header_value;
  bool echo = false;  // write every received frame straight back
};

struct PlatformFrame {
  std::string data;
  bool text = true;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...
};

struct PlatformRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // The value of the first header whose name matches `name` exactly.
  std::optional<std::string> Header(const std::string& name) const;
};

class Platform {
 public:
  explicit Platform(PlatformOptions options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>" (or wss) followed by `path`.
  std::string Url(const std::string& path) const;
  // Url of the expected path.
  std::string Url() const;

  // To the newest open connection; false when there is none.
  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);

  // Connections accepted from now on read nothing, so their pings are never answered and
  // their frames are not recorded. Connections already open keep reading.
  void SetSilent(bool silent);

  // Closes the listener and every connection at once, without a closing handshake.
  void Kill();
  // Listens again on the same port.
  void Restart();
  // Closes every connection (no closing handshake) and keeps listening.
  void DropConnections();

  // Waits until at least `n` frames were received (or the timeout passed) and returns all.
  std::vector<PlatformFrame> WaitForFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<PlatformFrame> Frames() const;
  // Like WaitForFrames without copying them: the number received by then.
  std::size_t WaitForFrameCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least `n` WebSocket connections were accepted; false on timeout.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Connections() const;  // accepted WebSocket connections so far
  int OpenConnections() const;
  int Refusals() const;     // handshakes refused for a wrong path or header
  int Pings() const;        // pings seen on reading connections
  std::optional<PlatformRequest> LastRequest() const;  // of the last handshake, accepted or not

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace support
