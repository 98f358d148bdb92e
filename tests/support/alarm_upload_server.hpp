// A stand-in for the platform's alarm upload route: records every multipart POST it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace support {

class AlarmUploadServer {
 public:
  struct Upload {
    std::string path;
    std::string apiKey;  // the "api-key" header
    std::vector<httplib::MultipartFormData> parts;  // ordered by name
    // The part named `name`, or an empty one.
    httplib::MultipartFormData Part(const std::string& name) const {
      for (const auto& p : parts) {
        if (p.name == name) return p;
      }
      return {};
    }
  };

  AlarmUploadServer() {
    server_.Routes().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Upload up{req.path, req.get_header_value("api-key"), {}};
      for (const auto& [name, part] : req.files) up.parts.push_back(part);
      {
        std::lock_guard lock(mu_);
        uploads_.push_back(std::move(up));
        cv_.notify_all();
      }
      res.set_content(R"({"code":0})", "application/json");
    });
    server_.Start();
  }
  // Joins the handlers before the members they write go.
  ~AlarmUploadServer() { server_.Stop(); }

  // The address to use as `serverAddress`.
  std::string Address() const { return server_.Url(""); }
  // To hold the uploads and count them.
  support::HttpServer& Server() { return server_; }

  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  bool WaitForUploads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return uploads_.size() >= n; });
  }

 private:
  support::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Upload> uploads_;
};

}  // namespace support
