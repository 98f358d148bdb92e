// The analysis pipeline: request lines of the application become tasks, tasks become verdicts,
// alerts become upload jobs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "llm/client.hpp"
#include "llm/queue.hpp"
#include "llm/settings.hpp"
#include "llm/types.hpp"
#include "platform/pulp.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace llm {

// What processTask works with; the defaults are the process-wide instances.
struct Pipeline {
  std::function<tovra::Result<std::shared_ptr<const LLMConfig>>()> settings = getLLMConfig;
  std::function<std::shared_ptr<const LLMClient>()> client = GetClient;
  // Queues one upload job (the agent's upload pool).
  std::function<void(std::shared_ptr<platform::Pulp>)> push = PushToFeedback;

  static void PushToFeedback(std::shared_ptr<platform::Pulp> pulp);
};

// Analyses one task's image; an alert renames the image and queues its uploads, anything else
// deletes it. Throws when "llm.json" is not usable (the image then stays). `ctx` ends the
// model call and the uploads.
void processTask(const Pipeline& pipeline, const tovra::ContextPtr& ctx, const Task& task);

// Steps after a successful analysis: renames an alerting image and queues one upload per alert
// type that has a category, each ended by `ctx`; deletes the image when nothing is uploaded.
void handleAnalysis(const tovra::ContextPtr& ctx, const LLMConfig& cfg, const Task& task,
                    const ImageAnalysisResult& result,
                    const std::function<void(std::shared_ptr<platform::Pulp>)>& push);

// Turns one output line of the application into a task on `queue`; other lines are ignored.
void ProcessOutput(TaskQueue& queue, const std::string& line);
// The same onto the process-wide queue.
void ProcessOutput(const std::string& line);

}  // namespace llm
