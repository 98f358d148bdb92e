// Topic handles of the DDS bridge and the registry through which received messages find
// their subscriber.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tovra/queue.hpp"

namespace dds {

using DDSType = std::int32_t;
inline constexpr DDSType DDSTypeCommon = 0;      // common publisher
inline constexpr DDSType DDSTypeSubscriber = 1;  // common subscriber
inline constexpr DDSType DDSTypeRpc = 2;         // request/reply client

// The library's handle of a created topic. Its deleter releases the object in the library, so
// the object lives as long as its last holder: the topic, or a call still running on it.
using Handle = std::shared_ptr<void>;

// One common publisher, common subscriber or request/reply client. The engine fills it; the
// module that asked for it holds it until it hands it back to the matching Destroy.
struct DDSTopic {
  DDSTopic(DDSType type, std::string topicName, std::uint32_t domainId, std::int64_t id)
      : Type(type), TopicName(std::move(topicName)), DomainId(domainId), Id(id) {}
  DDSTopic(const DDSTopic&) = delete;
  DDSTopic& operator=(const DDSTopic&) = delete;

  const DDSType Type;
  const std::string TopicName;  // topic or service name
  const std::uint32_t DomainId;  // 0 for a request/reply client
  std::uint32_t Seq = 0;
  tovra::BoundedQueue<std::string> C{10};  // received messages of a subscriber
  const std::int64_t Id;

  // P, the library handle: empty before creation and after destruction.
  Handle P() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void SetP(Handle p) {
    std::lock_guard lock(mu_);
    p_ = std::move(p);
  }
  // Clears P and gives what it held, so that only one Destroy releases a handle.
  Handle TakeP() {
    std::lock_guard lock(mu_);
    return std::exchange(p_, nullptr);
  }

  // Held for a whole request/reply call: the library serves one call at a time on a client
  // and does not match replies to requests.
  std::mutex Calls;

 private:
  mutable std::mutex mu_;
  Handle p_;
};

// A topic with a new 10-place queue, Seq 0, no handle and a fresh id.
std::shared_ptr<DDSTopic> NewDDSTopic(DDSType ddsType, std::string topicName, std::uint32_t domainId);

// Adds 1 to the topic's Seq and returns it (1 first; wraps to 0 after 4294967295). Not locked:
// one task per topic numbers its messages.
std::uint32_t NextSeq(DDSTopic& topic);

// The registry of subscriber topics by Id.
class Topic {
 public:
  // Puts the topic under its Id, replacing an earlier one.
  void Add(std::shared_ptr<DDSTopic> topic);
  void Remove(std::int64_t id);
  // Null when absent.
  std::shared_ptr<DDSTopic> Get(std::int64_t id) const;

 private:
  mutable std::mutex l;
  std::map<std::int64_t, std::shared_ptr<DDSTopic>> m;
};

std::unique_ptr<Topic> NewTopic();

// The process-wide registry, made at first use (from any thread).
Topic& GetTopic();

}  // namespace dds
