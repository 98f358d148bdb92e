// The AI application Corvane: a supervised program whose request lines feed the analysis queue.
#pragma once

#include <functional>
#include <memory>

#include "application/application.hpp"
#include "config/config.hpp"
#include "llm/queue.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace llm {

// What a CorvaneApp is built with; the defaults are the agent's.
struct CorvaneOptions {
  application::Waits Waits;
  // The queue its lines go to, made when first asked for (at Start, or by the first line).
  std::function<std::shared_ptr<TaskQueue>()> Queue = GetTaskQueue;
};

class CorvaneApp {
 public:
  CorvaneApp(tovra::ContextPtr ctx, config::ApplicationInfo appInfo, CorvaneOptions options);

  // Starts the analysis workers, which end with the context, then the program.
  void Start();
  // Ends the workers (each after its task in hand), waits for them, then stops the program.
  tovra::Status Stop();

 private:
  const tovra::ContextPtr ctx_;
  const config::ApplicationInfo appInfo_;
  const CorvaneOptions options_;
  std::shared_ptr<application::Application> app_;
};

std::shared_ptr<CorvaneApp> NewCorvaneApp(tovra::ContextPtr ctx, config::ApplicationInfo appInfo,
                                          CorvaneOptions options = {});

}  // namespace llm
