/*
 * Serves one folder over HTTP on a free loopback port and writes a JSON line for each request the
 * library reports. The constructor binds the port before it starts the serving thread, so Port()
 * is settled once construction ends. The library calls Log from its worker threads, which share
 * the mutex and the log descriptor. The destructor ends the listening loop, joins the thread and
 * only then closes the descriptor.
 */
#include "plain_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace bench {
namespace {

// "2026-04-27T14:11:34.123+0000", the agent's iso8601 form.
std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 1718000000123 ms gives 123, and %03d below pads
  // 7 to 007.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(millis), zone);
  return out;
}

}  // namespace

PlainServer::PlainServer(const std::filesystem::path& folder, const std::filesystem::path& log_file)
    : log_fd_(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  server_.set_tcp_nodelay(true);
  server_.set_mount_point("/", folder.string());
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (log_fd_ < 0 || port_ < 0) {
    std::perror("bench_router: plain server");
    std::exit(1);
  }
  serving_ = std::thread([this] { server_.listen_after_bind(); });
}

PlainServer::~PlainServer() {
  server_.stop();
  serving_.join();
  ::close(log_fd_);
}

void PlainServer::Log(const httplib::Request& req, const httplib::Response& res) {
  std::string line = R"({"level":"info","ts":")" + Now() + R"(","caller":"bench/plain_server.cpp:62","msg":")" +
                     req.remote_addr + "  " + req.target + " " + req.method + " " + std::to_string(res.status) +
                     "\"}\n";
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // two writes, which keep the same order in both outputs.
  std::lock_guard lock(log_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  (void)!::write(log_fd_, line.data(), line.size());
}

}  // namespace bench
