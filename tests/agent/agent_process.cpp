#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace agent_test {
namespace {

// A port on 127.0.0.1 that nothing listens on right now, so agents of parallel tests do not
// meet on the HTTP API's fixed default port. It is taken below the ephemeral range: a port that
// the kernel hands out can go to another test's server or connection before the agent binds it.
std::string FreePort() {
  std::random_device random;
  const int first = 20000 + static_cast<int>(random() % 12000);
  for (int i = 0; i < 12000; ++i) {
    const int port = 20000 + (first - 20000 + i) % 12000;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return std::to_string(port);
  }
  throw std::runtime_error("no free port");
}

}  // namespace

std::filesystem::path AgentPath() { return TOLVANE_AGENT; }

void CopyExampleConfiguration(const std::filesystem::path& dir) {
  for (const char* name : {"agent.application.example.yml", "agent.zaplogger.yml"}) {
    std::filesystem::copy_file(std::filesystem::path(TOLVANE_SOURCE_DIR) / "etc" / name, dir / name);
  }
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("TOLVANE_") || entry.starts_with("ENV=")) continue;
    envs.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  if (!env.contains("TOLVANE_Web_Port")) envs.push_back("TOLVANE_Web_Port=" + FreePort());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{AgentPath().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing else of the test's: a stand-in's listening socket held by the agent would outlive
  // the stand-in's Kill.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  out_reader_ = std::thread([this, fd = out[0]] { Read(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, err_); });
}

AgentProcess::~AgentProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  out_reader_.join();
  err_reader_.join();
}

void AgentProcess::Read(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ++streams_ended_;
  cv_.notify_all();
}

void AgentProcess::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  // The readers may still be draining the pipes; output written before the exit is awaited,
  // but a grandchild holding a pipe open does not hold the test.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_ended_ == 2; });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::string AgentProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string AgentProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace agent_test
