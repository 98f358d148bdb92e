// A cpp-httplib server on 127.0.0.1 and a free port, plain or with TLS, serving on a thread of
// its own. It counts the connections it accepts, so tests can tell reuse from fresh dials, and
// the requests it gets; it can hold requests, as a service that never answers.
// Idle kept-alive connections close after 1 s.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_certificate.hpp"

namespace support {

class HttpServer {
 public:
  HttpServer();                                      // plain HTTP
  explicit HttpServer(const TestCertificate& cert);  // HTTPS with that certificate
  ~HttpServer();                                     // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& Routes() { return *server_; }
  // Binds and serves; throws std::runtime_error when it cannot bind.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string Url(std::string_view path) const;
  int Connections() const { return connections_->load(); }

  // From now on a request whose path starts with `path` waits, before its route runs, until
  // Release (Stop releases it too).
  void Hold(std::string path = "/");
  void Release();
  // Requests whose headers have come, held ones included.
  int Requests() const;
  // True once `n` requests have been held; false when the wait runs out first.
  bool WaitForHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int requests = 0;
    int held = 0;
    std::optional<std::string> hold;  // the path held
    int releases = 0;
  };

  void Observe();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread thread_;
};

}  // namespace support
