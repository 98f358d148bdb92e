// The real agent program run as a child for tests: its own working folder and environment, its
// standard output and error collected on threads of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

class AgentProcess {
 public:
  // Starts the agent with `args` in `cwd`. The environment is the test's own without the
  // configuration loader's variables, plus `env`.
  AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
               const std::map<std::string, std::string>& env = {});
  ~AgentProcess();  // kills and reaps the agent if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void Signal(int sig);
  // The exit status, or -1 when the agent did not end by itself within `timeout` (it is killed)
  // or ended by a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once standard output holds `text`, false when the wait runs out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t Pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

 private:
  void Read(int fd, std::string& into);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int streams_ended_ = 0;  // readers that reached the end of their pipe
  std::thread out_reader_, err_reader_;
};

// The agent program of this build.
std::filesystem::path AgentPath();

// Copies the shipped example configuration and logging file into `dir`.
void CopyExampleConfiguration(const std::filesystem::path& dir);

}  // namespace agent_test
