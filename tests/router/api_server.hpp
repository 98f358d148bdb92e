// The agent's HTTP API on 127.0.0.1 and a free port, set up as start-up does, for the tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "middleware/middleware.hpp"
#include "router/router.hpp"
#include "support/temp_dir.hpp"

namespace apitest {

// Publishes the default configuration with `change` applied.
inline void UseConfig(const std::function<void(config::Config&)>& change = {}) {
  config::Config cfg = config::Defaults();
  if (change) change(cfg);
  config::SetCfg(std::make_shared<const config::Config>(cfg));
}

// Polls `done` for up to 10 s.
inline bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A plain TCP connection to 127.0.0.1:`port`, for requests written byte by byte.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& text) {
    return connected_ && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next answer (status line, headers and a body of its Content-Length); what arrived
  // before 10 s passed or the connection ended.
  std::string ReadAnswer() {
    do {
      auto end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      if (auto at = pending_.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(pending_.substr(at + 16));
      }
      if (pending_.size() >= end + 4 + length) {
        std::string reply = pending_.substr(0, end + 4 + length);
        pending_.erase(0, reply.size());
        return reply;
      }
    } while (Receive() > 0);
    return std::exchange(pending_, {});
  }
  // Everything else the server writes until it ends the connection (or 10 s pass).
  std::string ReadToEnd() {
    while (Receive() > 0) {
    }
    return std::exchange(pending_, {});
  }

 private:
  ssize_t Receive() {
    char buf[4096];
    ssize_t n = connected_ ? recv(fd_, buf, sizeof buf, 0) : -1;
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// A client that sends the head of a GET slowly: its request line, then one header line every
// `interval` (at most `lines` of them) until destroyed. It reads nothing itself.
class SlowHead {
 public:
  SlowHead(int port, std::chrono::milliseconds interval, int lines = 100)
      : conn_(std::make_unique<RawConnection>(port)), sender_([this, interval, lines](std::stop_token stop) {
          if (!conn_->Send("GET /ping HTTP/1.1\r\nHost: x\r\n")) return;
          for (int i = 0; i < lines && Sleep(stop, interval); ++i) {
            if (!conn_->Send("X-Slow-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n")) return;
          }
        }) {}
  ~SlowHead() { sender_ = {}; }  // stopped and joined before the connection goes
  SlowHead(const SlowHead&) = delete;
  SlowHead& operator=(const SlowHead&) = delete;
  // What the server answers (see RawConnection::ReadAnswer).
  std::string ReadAnswer() { return conn_->ReadAnswer(); }
  std::string ReadToEnd() { return conn_->ReadToEnd(); }

 private:
  static bool Sleep(const std::stop_token& stop, std::chrono::milliseconds interval) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    (void)woken.wait_for(lock, stop, interval, [] { return false; });
    return !stop.stop_requested();
  }

  std::unique_ptr<RawConnection> conn_;
  std::jthread sender_;
};

// Sends `text` as it stands to 127.0.0.1:`port` and returns the one answer the server writes
// back (status line, headers and a body of its Content-Length).
inline std::string RawRequest(int port, const std::string& text) {
  RawConnection conn(port);
  return conn.Send(text) ? conn.ReadAnswer() : "";
}

// What is written on standard output (the HTTP layer's own log) until Stop. The file stays
// open for reading, so that Stop reads it also after the process has given up root.
class StdoutCapture {
 public:
  StdoutCapture() : fd_(open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    if (saved_ >= 0) (void)Stop();
    close(fd_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Stop() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(std::exchange(saved_, -1));
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  support::TempDir dir_;
  int fd_;
  int saved_ = -1;
};

class ApiServer {
 public:
  // `setup` runs after the start-up set-up (Init, the logger middlewares), before serving.
  explicit ApiServer(const std::function<void(router::Server&)>& setup = {}, bool start_up_setup = true,
                     const router::Limits& limits = {})
      : server_(std::make_shared<router::Server>(limits)) {
    if (start_up_setup) {
      router::Init(*server_);
      middleware::InitLoggerMiddleware(*server_);
    }
    if (setup) setup(*server_);
    auto listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().Text();
    thread_ = std::thread([s = server_] { (void)s->Serve(); });
  }
  ~ApiServer() {
    (void)server_->Shutdown(std::chrono::seconds(10));
    thread_.join();
  }
  router::Server& Server() { return *server_; }
  int Port() const { return server_->Port(); }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    c->set_read_timeout(std::chrono::seconds(30));
    return c;
  }

 private:
  std::shared_ptr<router::Server> server_;
  std::thread thread_;
};

}  // namespace apitest
