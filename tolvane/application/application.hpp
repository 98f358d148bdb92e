// Supervised sibling programs: started with their arguments in the folder of their program file,
// restarted after they end when `autoRestart` is set, stopped by cancel file, "q", SIGINT, SIGKILL.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/process.hpp"

namespace application {

// Receives one trimmed, non-empty output line; called on a reader task, possibly at the same time
// for standard output and standard error.
using OutputCallback = std::function<void(const std::string& line)>;

// The children's deadline: in practice none.
inline constexpr std::chrono::hours processTimeout{24 * 365 * 100};
// Each wait of the stop sequence.
inline constexpr std::chrono::seconds stopProcessTimeout{20};

// The waits of supervision, injectable for tests; the defaults are the agent's.
struct Waits {
  std::chrono::nanoseconds ProcessTimeout = processTimeout;
  std::chrono::nanoseconds StopProcessTimeout = stopProcessTimeout;
  std::chrono::nanoseconds RestartDelay = std::chrono::seconds(10);
  std::chrono::nanoseconds CancelCheck = std::chrono::seconds(5);  // how often Exec looks at the context
};

class Application {
 public:
  Application(tovra::ContextPtr ctx, config::ApplicationInfo app, Waits waits);
  // Joins the supervision task, which ends once the context is cancelled and the child has
  // ended: cancel the context and Stop before dropping a started application.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Before Start. Without a callback a stream's lines are logged at information level.
  void SetOutputCallback(OutputCallback stdout_callback, OutputCallback stderr_callback);
  // Starts the supervision task and returns at once. Once. While no thread can be made for it
  // the calling task waits for one, trying again every restart delay, until the context is done.
  void Start();
  // Stops the current child: cancel file, "q", then SIGINT and SIGKILL after the waits. Never fails.
  tovra::Status Stop();

  // The child of the latest start; null before the first start and after a failed start.
  std::shared_ptr<tovra::Process> CurrentProcess() const;

 private:
  void Supervise();
  // One start of the program and the wait for its end; false once cancelled.
  bool SuperviseOnce();
  void ExitCmd() const;
  tovra::LineHandler Handler(OutputCallback callback) const;

  const tovra::ContextPtr ctx_;
  const config::ApplicationInfo app_;
  const Waits waits_;
  OutputCallback stdout_callback_;
  OutputCallback stderr_callback_;
  mutable std::mutex mu_;  // guards process_; held while a child is started
  std::shared_ptr<tovra::Process> process_;
  std::jthread task_;
};

// An application without process and callbacks.
std::shared_ptr<Application> NewApplication(tovra::ContextPtr ctx, config::ApplicationInfo app,
                                            Waits waits = {});

// When `applications` of the configuration lists programs, starts their supervisor on a task of
// its own and returns at once; the supervisor stops them in list order once `ctx` is cancelled.
// The future is ready when the supervisor has ended (invalid when nothing was started); the agent
// does not wait for it at shut-down.
std::shared_future<void> Exec(const tovra::ContextPtr& ctx);
std::shared_future<void> Exec(const tovra::ContextPtr& ctx, std::vector<config::ApplicationInfo> apps,
                              Waits waits);

}  // namespace application
