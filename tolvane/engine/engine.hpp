// The DDS bridge: loads libQuorrel at run time and gives the agent's modules common
// subscribers and publishers and request/reply clients on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/dds_message.hpp"
#include "dds/topic.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace engine {

class Library;

struct EngineOptions {
  // The pause after every failed create attempt (the last one too).
  std::chrono::nanoseconds RetryWait = std::chrono::seconds(5);
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads "libQuorrel.so" from beside the program, else from the working directory, else by
  // the bare name through the loader's search path, and routes its log to the agent's log.
  // Logs "init quorrel failed" when it cannot be loaded; there is no second attempt.
  void Init();
  // The library was loaded (stays true after Deinit).
  bool IsInit() const;

  // Up to 3 attempts with a pause after each failure, then "topic not create"; "quorrel not
  // init" at once without the library. The subscriber is registered before the library makes
  // it, so that no early message is lost; its messages arrive on the topic's queue C.
  // Once `ctx` is done no attempt starts and no pause goes on: the context's error (an attempt
  // already inside the library ends first).
  tovra::Result<std::shared_ptr<dds::DDSTopic>> CreateCommonSubscriber(const std::string& topicName,
                                                                       std::uint32_t domainId,
                                                                       const tovra::ContextPtr& ctx = nullptr);
  // False for a topic without a handle. Closes C first (a listener waiting on a full queue
  // is let go), then destroys the subscriber and unregisters it.
  bool DestroyCommonSubscriber(const std::shared_ptr<dds::DDSTopic>& topic);

  tovra::Result<std::shared_ptr<dds::DDSTopic>> CreateCommonPublisher(const std::string& topicName,
                                                                      std::uint32_t domainId);
  // True exactly when the library published `msg` (a DDSCommonRequest JSON text).
  bool PublishCommonMessage(const std::shared_ptr<dds::DDSTopic>& topic, const std::string& msg);
  bool DestroyCommonPublisher(const std::shared_ptr<dds::DDSTopic>& topic);

  // A client of the service named topicName (DomainId 0); attempts, pauses and `ctx` as for
  // a subscriber.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> CreateRpcClient(const std::string& topicName,
                                                                const tovra::ContextPtr& ctx = nullptr);
  // Blocks until the reply or the request's time-out. Calls on one client take turns, so each
  // gets the reply to its own request. Every failure is told inside the reply: code 2000
  // "topic not create" without a handle, 2001 "failed to parse json" for a reply that is no JSON.
  app::DDSRpcResponse SendRpcRequest(const std::shared_ptr<dds::DDSTopic>& topic, const std::string& request);
  // False for a topic without a handle. A call still waiting on the client keeps it until the
  // call returns; the calls waiting behind it get code 2000.
  bool DestroyRpcClient(const std::shared_ptr<dds::DDSTopic>& topic);

  // Lets go of the library: it is closed at once, or, while a handle or a call still uses it,
  // when the last of them lets go. Create operations fail with "quorrel not init" afterwards.
  void Deinit();

 private:
  std::shared_ptr<Library> Lib() const;
  // Up to 3 attempts of `make` with the pause after each failure; "topic not create", or the
  // error of `ctx` once it is done.
  template <class Make>
  tovra::Result<void*> Create(Make make, const tovra::ContextPtr& ctx) const;

  const EngineOptions options_;
  std::once_flag init_once_;
  mutable std::mutex mu_;
  bool init_ = false;
  std::shared_ptr<Library> lib_;
};

// The process-wide bridge, made at first use.
Engine& NewEngine();

}  // namespace engine
