/*
 * Makes topics with generated ids and keeps a locked map from id to topic, so a callback carrying
 * only an id can reach the queue.
 */
#include "dds/topic.hpp"

#include "model/id.hpp"

namespace dds {

std::shared_ptr<DDSTopic> NewDDSTopic(DDSType ddsType, std::string topicName, std::uint32_t domainId) {
  return std::make_shared<DDSTopic>(ddsType, std::move(topicName), domainId, model::GenID());
}

std::uint32_t NextSeq(DDSTopic& topic) { return ++topic.Seq; }

void Topic::Add(std::shared_ptr<DDSTopic> topic) {
  std::lock_guard lock(l);
  // Copied out first, so the key does not depend on the pointer being moved from.
  const std::int64_t id = topic->Id;
  m.insert_or_assign(id, std::move(topic));
}

void Topic::Remove(std::int64_t id) {
  std::lock_guard lock(l);
  m.erase(id);
}

std::shared_ptr<DDSTopic> Topic::Get(std::int64_t id) const {
  std::lock_guard lock(l);
  auto it = m.find(id);
  // The returned copy keeps the topic alive after unlocking, even if Remove runs meanwhile.
  return it == m.end() ? nullptr : it->second;
}

std::unique_ptr<Topic> NewTopic() { return std::make_unique<Topic>(); }

Topic& GetTopic() {
  // Never destroyed: the library's listener threads may look topics up until the process ends.
  static Topic* const topicMap = NewTopic().release();
  return *topicMap;
}

}  // namespace dds
