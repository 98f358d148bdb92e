// A stand-in for the outside IoT gateway: an HTTPS support::HttpServer (self-signed test
// certificate) that answers POSTs by a script per path and records every request it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace support {

struct GatewayReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  bool held = false;                   // answered only when the stand-in ends
};

struct GatewayRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as sent
  std::string body;
  // The first value of `name` (any letter case), or none.
  std::optional<std::string> Header(const std::string& name) const;
};

class Gateway {
 public:
  Gateway();
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "127.0.0.1:<port>", a `baseDomain`.
  std::string Domain() const;
  std::string Url(const std::string& path) const;

  // The replies of `path`, given in order; the last one repeats. Unscripted paths answer 404.
  void Script(const std::string& path, std::vector<GatewayReply> replies);
  // Every request seen (recorded on arrival), or those of one path.
  std::vector<GatewayRequest> Requests() const;
  std::vector<GatewayRequest> Requests(const std::string& path) const;
  // Waits until `path` has seen `n` requests; false when the wait ran out.
  bool WaitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  GatewayReply Next(const std::string& path);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a request arrived, or the stand-in ends
  bool ending_ = false;
  std::map<std::string, std::vector<GatewayReply>> script_;
  std::map<std::string, std::size_t> answered_;
  std::vector<GatewayRequest> requests_;
  HttpServer server_;
};

}  // namespace support
