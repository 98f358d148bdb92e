/*
 * Takes a request from a program's output line to uploads for the platform. ProcessOutput parses a
 * line and queues a Task; the queue's handler runs processTask, which has the image analysed;
 * handleAnalysis renames an alert image and pushes one pulp for each alert type that has a
 * category. The task owns its image file: it is removed here when nothing is uploaded, otherwise
 * the last pulp carries the order to delete it.
 */
#include "llm/process.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config/config.hpp"
#include "llm/settings.hpp"
#include "logger/log.hpp"
#include "platform/feedback.hpp"
#include "tovra/files.hpp"
#include "tovra/format.hpp"
#include "tovra/json.hpp"

namespace llm {
namespace {

constexpr std::string_view kPrefix = "aiImage_S_";
constexpr std::string_view kSuffix = "_S_";

// The line names the path: anything but a regular file is left alone, failures are ignored.
void Remove(const std::string& path) { (void)tovra::RemoveRegularFile(path); }

}  // namespace

void Pipeline::PushToFeedback(std::shared_ptr<platform::Pulp> pulp) {
  if (auto feedback = platform::GetFeedback()) feedback->Push(std::move(pulp));
}

void processTask(const Pipeline& pipeline, const tovra::ContextPtr& ctx, const Task& task) {
  auto settings = pipeline.settings();
  if (!settings) throw std::runtime_error(settings.error().Text());
  // The reference is good for the whole call because `settings` holds the pointer until return.
  const LLMConfig& cfg = **settings;

  const AnalyzeResponse res = pipeline.client()->Analyze(ctx, cfg, task.Req);
  // A failed analysis drops the task along with its image; it is not queued again.
  if (!res.Success || !res.Result) {
    logger::Log().Infof("分析未成功, fileName: %s", task.FileName);
    Remove(task.FileName);
    return;
  }
  handleAnalysis(ctx, cfg, task, *res.Result, pipeline.push);
}

void handleAnalysis(const tovra::ContextPtr& ctx, const LLMConfig& cfg, const Task& task,
                    const ImageAnalysisResult& result,
                    const std::function<void(std::shared_ptr<platform::Pulp>)>& push) {
  logger::Log().Debugf("分析成功, fileName: %s, isAlert: %t, alertTypes: %v", task.FileName, result.IsAlert,
                       result.AlertTypes);

  bool uploading = false;
  if (!result.AlertTypes.empty()) {
    std::string newName = task.FileName;
    // The types are appended to the full old name: "a.jpg" with types x and y becomes
    // "a.jpg_x_y.jpg".
    for (const std::string& type : result.AlertTypes) newName += "_" + type;
    newName += ".jpg";
    // Only a regular file is moved, as only one is deleted. When the move fails the uploads take
    // the image under its first name, so the alert is still delivered with it.
    const bool movable = tovra::IsRegularFile(task.FileName);
    std::error_code moved;
    // The error_code overload reports a failed move instead of throwing, so the uploads below
    // still happen.
    if (movable) std::filesystem::rename(task.FileName, newName, moved);
    const std::string& image = movable && !moved ? newName : task.FileName;
    logger::Log().Infof("分析结果：%s", tovra::ToPrintString(result));

    std::vector<const CategoryConfig*> categories;
    for (const std::string& type : result.AlertTypes) {
      // Types without a category are left out before the push loop, so that its last index is
      // really the last upload.
      if (const CategoryConfig* c = FindCategory(cfg, type)) categories.push_back(c);
    }
    const std::string data = tovra::ToString(result);
    for (std::size_t i = 0; i < categories.size(); ++i) {
      auto pulp = std::make_shared<platform::Pulp>();
      pulp->PulpId = task.Req.CurrentTime;
      pulp->Type = categories[i]->CodeNumber;
      pulp->Data = data;
      // Milliseconds to whole seconds: 5500 becomes 5.
      pulp->HappenTime = task.Req.CurrentTime / 1000;
      pulp->FullImage = image;
      // The pool runs them in order; only the last deletes the image, so every one carries it.
      pulp->RemoveFile = i + 1 == categories.size();
      pulp->Ctx = ctx;
      push(std::move(pulp));
    }
    uploading = !categories.empty();
  }
  // Once pulps are pushed the deletion is theirs; removing the file here could take it from a
  // waiting upload.
  if (!uploading) Remove(task.FileName);
}

void ProcessOutput(TaskQueue& queue, const std::string& line) {
  // Other output of the program arrives here too and is ignored; the prefix is 10 bytes long.
  if (line.size() < 10 || !std::string_view(line).starts_with(kPrefix)) return;
  std::string_view rest = std::string_view(line).substr(kPrefix.size());
  // Tested on what is left after the prefix, so the two markers cannot share characters:
  // "aiImage_S_S_" leaves "S_", which is not trimmed. A line without the suffix is accepted.
  if (rest.size() >= kSuffix.size() && rest.ends_with(kSuffix)) rest.remove_suffix(kSuffix.size());

  LLMMessage msg;
  if (auto st = tovra::Unmarshal(rest, msg); !st) {
    logger::Log().Infof("解析LLM消息失败: %v, json: %s", st.error(), std::string(rest));
    return;
  }
  if (msg.Thumbnail.empty()) {
    logger::Log().Infof("LLM消息中thumbnail为空");
    return;
  }
  queue.Push(Task{.FileName = msg.Thumbnail, .Req = {.Images = {msg.Thumbnail}, .CurrentTime = msg.CurrentTime}});
}

void ProcessOutput(const std::string& line) { ProcessOutput(*GetTaskQueue(), line); }

std::shared_ptr<TaskQueue> GetTaskQueue() {
  static std::once_flag once;
  static std::shared_ptr<TaskQueue> queue;
  std::call_once(once, [] {
    // The queue sizes are fixed at first use, while each task gets a fresh Pipeline.
    const auto cfg = config::Cfg();
    queue = std::make_shared<TaskQueue>(
        cfg->DoubaoSeed.MaxTaskQueueSize, cfg->DoubaoSeed.TaskQueueSize,
        [](const tovra::ContextPtr& ctx, const Task& task) { processTask(Pipeline{}, ctx, task); });
  });
  return queue;
}

}  // namespace llm
