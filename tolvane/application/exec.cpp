#include <thread>

#include "application/application.hpp"
#include "logger/log.hpp"
#include "tovra/loops.hpp"

namespace application {

std::shared_future<void> Exec(const tovra::ContextPtr& ctx) { return Exec(ctx, config::Cfg()->Applications, {}); }

std::shared_future<void> Exec(const tovra::ContextPtr& ctx, std::vector<config::ApplicationInfo> apps,
                              Waits waits) {
  if (apps.empty()) return {};
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  // Detached: the agent does not wait for the stop sequence at shut-down (it may take 40 s per
  // program); the future tells who wants to know when it is over. While no thread can be made
  // for it this task waits for one until `ctx` is done.
  auto supervise = [ctx, apps = std::move(apps), waits, done](std::stop_token) {
    try {
      std::vector<std::shared_ptr<Application>> started;
      for (const config::ApplicationInfo& info : apps) {
        auto app = NewApplication(ctx, info, waits);  // a private copy: reloads do not reach it
        app->Start();
        started.push_back(std::move(app));
      }
      while (!tovra::CheckCancel(waits.CancelCheck, ctx)) {
      }
      for (const auto& app : started) (void)app->Stop();
      started.clear();
    } catch (const std::exception& e) {
      logger::Log().Errorf("application supervisor failed: %s", e.what());
    }
    done->set_value();
  };
  std::jthread supervisor =
      tovra::StartThread(ctx, waits.CancelCheck, "application supervisor not started: %s", supervise);
  if (supervisor.joinable()) {
    supervisor.detach();
  } else {
    done->set_value();  // cancelled first: nothing was started
  }
  return ended;
}

}  // namespace application
