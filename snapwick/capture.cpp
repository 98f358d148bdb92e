/*
 * Runs one capture command from its arguments to an exit status. It checks the input, creates a
 * publisher and the response subscriber, starts a reader thread, publishes the request, waits for
 * at most one outcome and prints a summary. The reader passes its findings to the main thread
 * through Replies, and both print through Lines. The subscriber exists before the request goes
 * out, so an early answer can be queued. Clean-up rests on the order of declarations, because
 * locals are destroyed in reverse.
 */
#include "snapwick/capture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <variant>

#include "app/dds_message.hpp"
#include "snapwick/lines.hpp"
#include "snapwick/options.hpp"
#include "snapwick/replies.hpp"
#include "snapwick/response.hpp"
#include "tovra/format.hpp"
#include "tovra/json.hpp"

namespace snapwick {

namespace {

using Clock = std::chrono::steady_clock;

struct Summary {
  app::DDSCommonRequest CommonReq;
  std::uint64_t DomainId = 0;
  std::string Elapsed;
  // Stays true in the summary, which is reached only after a successful publish; a response
  // timeout doesn't change it.
  bool Result = true;
  std::string Topic;

  static constexpr auto Fields() {
    using Self = Summary;
    return std::tuple{TOVRA_FIELD(CommonReq, "commonReq"), TOVRA_FIELD(DomainId, "domainId"),
                      TOVRA_FIELD(Elapsed, "elapsed"), TOVRA_FIELD(Result, "result"), TOVRA_FIELD(Topic, "topic")};
  }
};

std::int64_t UnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The capture parameters: a JSON object, its integers kept exact.
tovra::Result<tovra::Value> CaptureParam(const std::string& text) {
  // Decoding into an object gives the JSON layer's own errors for any other value.
  Response probe;
  if (auto st = tovra::Unmarshal(text, probe); !st) return tovra::Fail(st.error());
  // The tree of the same text again, its integers not turned into doubles.
  tovra::Value param = tovra::Value::parse(text, nullptr, false);
  // The second parse is checked by itself, so what leaves here is an object even where the first
  // decoder accepted more.
  if (!param.is_object()) return tovra::Fail("not a JSON object");
  return param;
}

// Destroys a topic of the library when the run ends, however it ends.
template <class Destroy>
struct Release {
  Destroy destroy;
  ~Release() { destroy(); }
};
// Lets the type of a lambda, which has no name to write out, be deduced from the braces.
template <class Destroy>
Release(Destroy) -> Release<Destroy>;

}  // namespace

int RunCapture(std::span<const std::string> args, engine::Engine& e, std::ostream& out, std::ostream& err) {
  Lines lines(out, err);
  std::expected<Options, int> parsed = ParseOptions(args, lines);
  // Not always a failure: after -h the value carried here is exitOK, and the usage has already
  // been printed.
  if (!parsed) return parsed.error();
  const Options& options = *parsed;

  tovra::Result<tovra::Value> param = CaptureParam(options.Param);
  if (!param) {
    lines.Err(tovra::Sprintf("invalid --param: %s", param.error().Text()));
    return exitInvalidArg;
  }
  // Compared untrimmed: only a blank id is replaced.
  const std::string requestId =
      tovra::TrimSpace(options.RequestId).empty() ? tovra::Sprintf("capture-%d", UnixMilli()) : options.RequestId;
  const std::string topicName = tovra::TrimSpace(options.Topic);
  if (topicName.empty()) {
    lines.Err("invalid --topic: empty");
    return exitInvalidArg;
  }

  e.Init();
  const auto domain = static_cast<std::uint32_t>(options.DomainId);
  tovra::Result<std::shared_ptr<dds::DDSTopic>> publisher = e.CreateCommonPublisher(topicName, domain);
  // The guard that destroys the publisher is declared only after this check, since there is
  // nothing to destroy on failure.
  if (!publisher) {
    lines.Err(tovra::Sprintf("create common publisher failed, topic=%s domain=%d err=%v", topicName,
                             options.DomainId, publisher.error()));
    return exitDDSInitOrCreate;
  }
  // Ending without destroying would leave the participant's shared-memory files behind.
  Release releasePublisher{[&] { e.DestroyCommonPublisher(*publisher); }};
  tovra::Result<std::shared_ptr<dds::DDSTopic>> subscriber = e.CreateCommonSubscriber(kResponseTopic, domain);
  if (!subscriber) {
    lines.Err(tovra::Sprintf("create common subscriber failed, topic=%s domain=%d err=%v", kResponseTopic,
                             options.DomainId, subscriber.error()));
    return exitDDSInitOrCreate;
  }
  // Destroyed after the reader has ended (members below end first): closing its queue lets a
  // listener thread go that waits on a full queue.
  Release releaseSubscriber{[&] { e.DestroyCommonSubscriber(*subscriber); }};

  // Has to be declared before reader. On an early return the jthread's destructor requests a stop
  // and joins while replies, the subscriber and requestId, which the thread uses by reference,
  // still exist.
  Replies replies;
  std::jthread reader([&](std::stop_token stop) {
    subscribeCameraResp(stop, **subscriber, requestId, replies, lines);
  });

  // DDS endpoints discover each other in the background, so the pause gives a subscriber on the
  // topic time to match before the message goes out. 0 skips it.
  if (options.WaitBeforePublishMs > 0) {
    lines.Out(tovra::Sprintf("[INFO] wait before publish: %dms", options.WaitBeforePublishMs));
    std::this_thread::sleep_until(After(options.WaitBeforePublishMs));
  }

  tovra::Value task = tovra::Value::object();
  task["param"] = std::move(*param);
  task["request_id"] = requestId;
  task["request_type"] = "cameraCapture";
  const std::string taskData = tovra::ToString(task);
  lines.Out(tovra::Sprintf("[DEBUG] taskData send payload: %s", taskData));

  // Message is text, so the task travels as a JSON string inside the JSON envelope and the
  // receiver has to decode twice.
  app::DDSCommonRequest request{
      .Timestamp = UnixMilli(), .Seq = dds::NextSeq(**publisher), .Message = taskData};
  const std::string requestText = tovra::ToString(request);
  lines.Out(tovra::Sprintf("[INFO] publish message: topic=%s domain=%d seq=%d request_id=%s", topicName,
                           options.DomainId, request.Seq, requestId));

  // Times the publish call alone; neither of the two configured waits counts towards elapsed.
  const Clock::time_point start = Clock::now();
  const bool published = e.PublishCommonMessage(*publisher, requestText);
  const std::string elapsed = tovra::DurationString(Clock::now() - start);
  if (!published) {
    lines.Err(tovra::Sprintf("publish failed: topic=%s domain=%d elapsed=%s", topicName, options.DomainId, elapsed));
    return exitPublishFailed;
  }

  if (options.WaitBeforeExitMs > 0) {
    lines.Out(tovra::Sprintf("[INFO] wait response before exit: %dms", options.WaitBeforeExitMs));
    // The first item ends the wait. A response that came in before this call is returned at once,
    // and an unreadable text that arrives first ends it with a warning although the reader goes on
    // looking for a match.
    auto outcome = replies.WaitUntil(After(options.WaitBeforeExitMs));
    if (auto* response = std::get_if<Response>(&outcome)) {
      lines.Out(tovra::Sprintf("[INFO] receive matched response on topic=%s request_id=%s payload=%s", kResponseTopic,
                               requestId, tovra::ToString(*response)));
    } else if (auto* error = std::get_if<tovra::Error>(&outcome)) {
      lines.Err(tovra::Sprintf("[WARN] subscriber parse error: %v", *error));
    } else {
      lines.Out(tovra::Sprintf("[WARN] response timeout: topic=%s request_id=%s wait=%dms", kResponseTopic, requestId,
                               options.WaitBeforeExitMs));
    }
  }
  // No line of the reader after the summary.
  reader.request_stop();
  // With a match already found the thread has ended by itself and the join returns at once.
  reader.join();

  Summary summary{.CommonReq = request, .DomainId = options.DomainId, .Elapsed = elapsed, .Topic = topicName};
  tovra::Result<std::string> text = tovra::MarshalIndent(summary);
  if (!text) {
    lines.Err(tovra::Sprintf("format output failed: %v", text.error()));
    return exitParseFailed;
  }
  lines.Out(*text);
  return exitOK;
}

}  // namespace snapwick
