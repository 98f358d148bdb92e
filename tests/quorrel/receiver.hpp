// Collects what the library's subscriber callbacks deliver, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "DDSExport.h"

namespace quorrel_test {

// Hands messages from the subscriber callbacks to the test that waits for them. A callback copies
// the message into a record that owns its data and adds it to the collector given as user data,
// which must outlive the callbacks. One mutex guards the collected items, so callbacks and test
// may run on different threads.
struct CommonReceived {
  std::string json;
  uint32_t seq;
  uint64_t timestamp;
  std::string message;
};

struct AudioReceived {
  uint64_t value0;
  std::vector<uint32_t> params;
  std::vector<uint8_t> payload;
};

template <typename Item>
class Received {
 public:
  void Add(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Waits until count items are there and returns what is there.
  std::vector<Item> Wait(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate also counts items that came before the wait. A timeout is not reported: the
    // caller gets fewer than count items and has to check the size.
    changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    return items_;
  }
  std::vector<Item> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

using CommonReceiver = Received<CommonReceived>;
using AudioReceiver = Received<AudioReceived>;

// DDS_CommonMessageCallback; userData is a CommonReceiver.
inline BOOL OnCommon(const DDS_CommonMessage* m, const char* json, void* user_data) {
  static_cast<CommonReceiver*>(user_data)->Add({json, m->seq, m->timestamp, m->message});
  return 1;
}

// DDS_AudioMessageCallback; userData is an AudioReceiver.
inline void OnAudio(const DDS_AudioMessage* m, void* user_data) {
  // The parameters keep their order, param1 at index 0 to param7 at index 6.
  static_cast<AudioReceiver*>(user_data)->Add(
      {m->value0,
       {m->param1, m->param2, m->param3, m->param4, m->param5, m->param6, m->param7},
       std::vector<uint8_t>(m->payload, m->payload + m->payload_size)});
}

}  // namespace quorrel_test
