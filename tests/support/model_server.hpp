// A local OpenAI-compatible chat-completions service: records every request and answers with
// what the test set (a reply text, or any status and body, after an optional delay).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "tovra/json.hpp"

namespace support {

class ModelServer {
 public:
  struct Call {
    std::string path;
    std::string authorization;
    std::string contentType;
    tovra::Value body;
  };

  ModelServer() {
    server_.Routes().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      int status;
      std::string body;
      std::chrono::milliseconds delay;
      {
        std::unique_lock lock(mu_);
        calls_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                          tovra::Value::parse(req.body, nullptr, false)});
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        status = status_;
        body = body_;
        delay = delay_;
        cv_.notify_all();
        // A delayed answer ends early once the test releases it.
        cv_.wait_for(lock, delay, [this] { return released_; });
        --in_flight_;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Start();
  }
  ~ModelServer() {
    Release();
    server_.Stop();
  }

  // The base address of the service (the client adds "/chat/completions").
  std::string Address() const { return server_.Url("/api/v3"); }
  // To hold the requests and count them.
  support::HttpServer& Server() { return server_; }

  // Answers with one choice whose message holds `content`.
  void Reply(const std::string& content, std::chrono::milliseconds delay = {}) {
    tovra::Value v = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    Answer(200, v.dump(), delay);
  }
  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  // Ends every delayed answer now.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  support::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int status_ = 200;
  std::string body_ = R"({"choices":[]})";
  std::chrono::milliseconds delay_{};
  bool released_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace support
