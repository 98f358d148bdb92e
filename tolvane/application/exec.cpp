#include <thread>

#include "application/application.hpp"
#include "logger/log.hpp"

namespace application {

std::shared_future<void> Exec(const tovra::ContextPtr& ctx) { return Exec(ctx, config::Cfg()->Applications, {}); }

std::shared_future<void> Exec(const tovra::ContextPtr& ctx, std::vector<config::ApplicationInfo> apps,
                              Waits waits) {
  if (apps.empty()) return {};
  std::promise<void> done;
  std::shared_future<void> ended = done.get_future().share();
  // Detached: the agent does not wait for the stop sequence at shut-down (it may take 40 s per
  // program); the future tells who wants to know when it is over.
  std::thread([ctx, apps = std::move(apps), waits, done = std::move(done)]() mutable {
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
    done.set_value();
  }).detach();
  return ended;
}

}  // namespace application
