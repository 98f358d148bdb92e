/*
 * Runs the agent's HTTP server inside the bench process on a loopback port, for as long as the
 * object lives. The constructor installs the logger and the default configuration, then sets up
 * the server and binds it before a second thread starts serving. A set-up step that reports an
 * error ends the process through Die.
 */
#include "agent_api.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "logger/new_logger.hpp"
#include "middleware/middleware.hpp"
#include "router/router.hpp"
#include "support/temp_dir.hpp"

namespace bench {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_router: %s\n", what.c_str());
  std::exit(1);
}

void InstallLogger(const std::filesystem::path& log_file) {
  auto config = logger::ParseConfig(support::ReadFile(std::filesystem::path(TOLVANE_SOURCE_DIR) / "etc/agent.zaplogger.yml"));
  if (!config) Die("logging file: " + config.error().Text());
  config->Zap.OutputPaths = {"stdout", log_file.string()};
  config->Rotate.MaxSize = 1 << 20;  // megabytes: the bench empties the file between runs, never rotates it
  auto sink = logger::Build(*config);
  if (!sink) Die("logger: " + sink.error().Text());
  logger::Install(std::move(*sink));
}

}  // namespace

AgentApi::AgentApi(const std::filesystem::path& folder, const std::filesystem::path& log_file)
    : server_(std::make_shared<router::Server>()) {
  InstallLogger(log_file);
  config::SetCfg(std::make_shared<const config::Config>(config::Defaults()));
  router::Init(*server_);
  middleware::InitLoggerMiddleware(*server_);
  server_->Static("/", folder.string());
  // Port 0 lets the system pick a free port, which Port() then gives to the load generator.
  if (auto st = server_->Listen("127.0.0.1:0"); !st) Die(st.error().Text());
  serving_ = std::thread([s = server_] { (void)s->Serve(); });
}

// Shutdown comes first because join waits for Serve to return.
AgentApi::~AgentApi() {
  (void)server_->Shutdown(std::chrono::seconds(10));
  serving_.join();
}

}  // namespace bench
