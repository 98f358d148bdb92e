// The state of the scripted stand-in of libQuorrel (fake_quorrel.cpp), shared with the tests
// that load it through the bridge: what its functions return and what they were asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace fake {

enum Kind { kPublisher = 0, kSubscriber = 1, kClient = 2 };

struct Library {
  std::atomic<int> failCreates{0};  // the next creates (of any kind) that return null
  std::atomic<int> failCreatesOf[3]{};  // the next creates of one kind that return null
  std::atomic<int> creates[3]{};
  std::atomic<int> destroys[3]{};
  std::atomic<int> publishResult{1};
  std::atomic<int> publishes{0};

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::string deliverAtInit;        // handed to a subscriber's callback inside its Init
  std::optional<std::string> reply;  // the reply text of every call; none: a null text
  bool holdCalls = false;            // calls wait inside the library until cleared
  int callsInside = 0;
  int calls = 0;
  std::string lastRequest;
  std::set<char*> issued;  // reply texts not yet freed
  int badFrees = 0;        // frees of texts the library did not give out
};

}  // namespace fake

// Exported by the stand-in.
extern "C" fake::Library* Fake_State();
extern "C" void Fake_SetUnloadHook(void (*hook)());
