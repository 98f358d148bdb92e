// A cpp-httplib server on 127.0.0.1 and a free port, plain or with TLS, serving on a thread of
// its own. It counts the connections it accepts, so tests can tell reuse from fresh dials.
// Idle kept-alive connections close after 1 s.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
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

 private:
  void CountConnections();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

}  // namespace support
