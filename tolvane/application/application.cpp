/*
 * Keeps one child program running from a thread of its own: Start launches Supervise, which
 * repeats SuperviseOnce with a delay between rounds until the context is cancelled or restarting
 * is off. Stop runs on the caller's thread and finds the child through process_, which mu_ guards.
 * It ends just the current child, so the context must be cancelled first, or a program set to
 * restart comes back after the delay.
 */
#include "application/application.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/loops.hpp"

namespace application {

Application::Application(tovra::ContextPtr ctx, config::ApplicationInfo app, Waits waits)
    : ctx_(std::move(ctx)), app_(std::move(app)), waits_(waits) {}

Application::~Application() {
  // The task uses this object's members, so it must end before they go; it is not joinable when
  // Start was never called.
  if (task_.joinable()) task_.join();
}

std::shared_ptr<Application> NewApplication(tovra::ContextPtr ctx, config::ApplicationInfo app, Waits waits) {
  return std::make_shared<Application>(std::move(ctx), std::move(app), waits);
}

void Application::SetOutputCallback(OutputCallback stdout_callback, OutputCallback stderr_callback) {
  stdout_callback_ = std::move(stdout_callback);
  stderr_callback_ = std::move(stderr_callback);
}

void Application::Start() {
  if (task_.joinable()) return;
  auto supervise = [this](std::stop_token) {
    try {
      Supervise();
    } catch (...) {
      tovra::LogLoopFailure("application supervision failed: %s");
    }
  };
  task_ = tovra::StartThread(ctx_, waits_.RestartDelay, "application supervision not started: %s", supervise);
}

std::shared_ptr<tovra::Process> Application::CurrentProcess() const {
  std::lock_guard lock(mu_);
  return process_;
}

tovra::LineHandler Application::Handler(OutputCallback callback) const {
  return [callback = std::move(callback)](const std::string& raw) {
    std::string line = tovra::TrimSpace(raw);
    // Blank output lines are dropped before they reach the callback or the log.
    if (line.empty()) return;
    if (callback) {
      callback(line);
    } else {
      logger::Log().Infof("%s", line);
    }
  };
}

void Application::Supervise() {
  while (true) {
    // A start that throws (no thread or descriptor left for the child's pipes and readers) is
    // a failed start like any other: the restart rule below applies to it.
    try {
      if (!SuperviseOnce()) return;
    } catch (...) {
      tovra::LogLoopFailure("application supervision failed: %s");
    }
    // Without automatic restart one round is all, even after a failed start. Otherwise the delay
    // doubles as the wait for cancellation.
    if (!app_.AutoRestart || tovra::CheckCancel(waits_.RestartDelay, ctx_)) return;
  }
}

bool Application::SuperviseOnce() {
  logger::Log().Infof("enter start application");
  std::filesystem::path folder = std::filesystem::path(app_.ExeName).parent_path();
  // A program "/opt/x/run" runs in "/opt/x"; a bare "run" has no folder part and gets ".".
  std::string dir = folder.empty() ? std::string(".") : folder.string();
  std::vector<std::string> args{app_.Command};
  args.insert(args.end(), app_.Params.begin(), app_.Params.end());

  std::shared_ptr<tovra::Process> process;
  tovra::Error failure;
  bool cancelled = false;
  {
    // Started under the lock, so that a Stop made after the cancellation either sees this child
    // or makes the check below end the supervision.
    std::lock_guard lock(mu_);
    cancelled = ctx_->Done();
    if (!cancelled) {
      auto started = tovra::StartProcess(waits_.ProcessTimeout, dir, app_.ExeName, Handler(stdout_callback_),
                                         Handler(stderr_callback_), args);
      if (started) {
        process = *started;
      } else {
        failure = started.error();
      }
      // Set after a failed start as well, where it becomes null, so Stop does not act on the child
      // of an earlier round.
      process_ = process;
    }
  }
  if (cancelled) return false;
  if (!process) {
    logger::Log().Infof("failed to start application process, %s", failure.Text());
  } else {
    (void)process->Wait();
    // Waiting happens outside the lock; otherwise Stop could not get at the child it has to end.
    process->Close();
  }
  logger::Log().Infof("leave application");
  return true;
}

void Application::ExitCmd() const {
  if (app_.CancelFile.empty()) return;
  // O_NOFOLLOW: a link planted at the name would have the agent create or empty its target.
  int fd = open(app_.CancelFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

tovra::Status Application::Stop() {
  std::shared_ptr<tovra::Process> process = CurrentProcess();
  // No child means nothing to stop, and the cancel file is not created either.
  if (!process) return {};
  ExitCmd();
  (void)process->StopEvent();
  // Each step goes on to a harsher one only if the child has not ended in time. With the default
  // 20 seconds per wait, the kill comes after about 40 seconds, and nothing is awaited after it.
  if (process->StopSignal.PopFor(waits_.StopProcessTimeout)) {
    logger::Log().Infof("process already stop");
    return {};
  }
  logger::Log().Errorf("force to kill process kill flag = %t", false);
  (void)process->Stop(false);
  if (process->StopSignal.PopFor(waits_.StopProcessTimeout)) {
    logger::Log().Infof("process already stop");
    return {};
  }
  logger::Log().Errorf("force to kill process kill flag = %t", true);
  (void)process->Stop(true);
  return {};
}

}  // namespace application
