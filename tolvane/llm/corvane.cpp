/*
 * Ties a supervised program to the analysis queue: each line of its output goes through
 * ProcessOutput, which queues the lines that carry a request. Start and Stop both handle the
 * workers before the program.
 */
#include "llm/corvane.hpp"

#include "llm/process.hpp"
#include "logger/log.hpp"

namespace llm {

CorvaneApp::CorvaneApp(tovra::ContextPtr ctx, config::ApplicationInfo appInfo, CorvaneOptions options)
    : ctx_(std::move(ctx)),
      appInfo_(std::move(appInfo)),
      options_(std::move(options)),
      app_(application::NewApplication(ctx_, appInfo_, options_.Waits)) {
  // Captures the queue getter rather than `this`, so the callbacks do not depend on this object's
  // lifetime.
  auto forward = [queue = options_.Queue](const std::string& line) {
    logger::Log().Debugf("%s", line);
    ProcessOutput(*queue(), line);
  };
  app_->SetOutputCallback(forward, forward);
}

void CorvaneApp::Start() {
  logger::Log().Infof("启动Corvane: %s", appInfo_.Name);
  options_.Queue()->StartWorkers(ctx_);
  app_->Start();
}

tovra::Status CorvaneApp::Stop() {
  options_.Queue()->StopWorkers();
  return app_->Stop();
}

std::shared_ptr<CorvaneApp> NewCorvaneApp(tovra::ContextPtr ctx, config::ApplicationInfo appInfo,
                                          CorvaneOptions options) {
  return std::make_shared<CorvaneApp>(std::move(ctx), std::move(appInfo), std::move(options));
}

}  // namespace llm
