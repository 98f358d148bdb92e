// The agent's HTTP API set up as start-up does: its middlewares, its logger from the shipped
// logging file (lines on standard output and in `log_file`) and a static folder at "/".
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "router/server.hpp"

namespace bench {

class AgentApi {
 public:
  AgentApi(const std::filesystem::path& folder, const std::filesystem::path& log_file);
  ~AgentApi();
  AgentApi(const AgentApi&) = delete;
  AgentApi& operator=(const AgentApi&) = delete;
  int Port() const { return server_->Port(); }

 private:
  std::shared_ptr<router::Server> server_;
  std::thread serving_;
};

}  // namespace bench
