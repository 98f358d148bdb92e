// What a user would run instead: cpp-httplib's own server on the same folder, with tcp_nodelay
// as the agent sets it and a request log line of the agent's shape written to standard output
// and to `log_file` under one lock.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace bench {

class PlainServer {
 public:
  PlainServer(const std::filesystem::path& folder, const std::filesystem::path& log_file);
  ~PlainServer();
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;
  int Port() const { return port_; }

 private:
  void Log(const httplib::Request& req, const httplib::Response& res);

  httplib::Server server_;
  std::mutex log_mu_;
  int log_fd_ = -1;
  int port_ = -1;
  std::thread serving_;
};

}  // namespace bench
