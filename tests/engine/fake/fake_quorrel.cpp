// A stand-in of libQuorrel for the bridge's tests: the functions the bridge looks up, with
// results and timing scripted through Fake_State().
#include <cstring>

#include "DDSExport.h"
#include "fake/fake_quorrel.hpp"

namespace {

// Carries out each library call on one shared state, which the tests script and read through the
// pointer from Fake_State. Creates go through Make, which uses up scripted failures before it
// hands out an Object, and destroys go through Destroy, which counts and deletes it. Requests
// record their text, may be held on the condition variable, and return a copy of the scripted
// reply that must come back through DDS_Free. Reply texts, the hold and the list of issued texts
// are guarded by state.mu.
fake::Library state;
std::atomic<void (*)()> unload_hook{nullptr};

// Serves as the opaque handle of all three kinds. Only subscribers fill in the callback and its
// user data.
struct Object {
  fake::Kind kind;
  DDS_CommonMessageCallback callback = nullptr;
  void* userData = nullptr;
};

void* Make(fake::Kind kind) {
  // Counted before the scripted failures, so a failed attempt counts as well.
  ++state.creates[kind];
  for (int left = state.failCreatesOf[kind].load(); left > 0;) {
    // A failed exchange reloads left, so the loop tries again with the current value and two
    // threads cannot use up the same failure. The kind's own count goes first: with 1 there and 1
    // in failCreates, two creates fail and the third succeeds.
    if (state.failCreatesOf[kind].compare_exchange_weak(left, left - 1)) return nullptr;
  }
  for (int left = state.failCreates.load(); left > 0;) {
    if (state.failCreates.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return new Object{kind};
}

BOOL Destroy(void* handle) {
  if (handle != nullptr) {
    auto* object = static_cast<Object*>(handle);
    ++state.destroys[object->kind];
    delete object;
  }
  return 1;
}

// Runs when the library is unloaded or the process exits, so the hook must point to code outside
// the library that is still loaded then.
__attribute__((destructor)) void Unloaded() {
  if (auto hook = unload_hook.load()) hook();
}

}  // namespace

extern "C" {

DDS_EXPORT fake::Library* Fake_State() { return &state; }
DDS_EXPORT void Fake_SetUnloadHook(void (*hook)()) { unload_hook = hook; }

DDS_EXPORT void DDS_SetLogCallback(DDS_LogCallback sink) {
  if (sink != nullptr) sink(1, "fake: log sink set");
}

DDS_EXPORT void DDS_Free(char* text) {
  if (text == nullptr) return;
  {
    std::lock_guard lock(state.mu);
    // A pointer that was not issued, or was already freed, is counted and left alone; deleting it
    // would corrupt the heap before the test could report it.
    if (state.issued.erase(text) == 0) {
      ++state.badFrees;
      return;
    }
  }
  delete[] text;
}

DDS_EXPORT void* DDS_CreateCommonPublisher(const char*, uint32_t) { return Make(fake::kPublisher); }
DDS_EXPORT BOOL DDS_InitCommonPublisher(void*) { return 1; }
DDS_EXPORT BOOL DDS_PublishCommonMessage(void*, const DDS_CommonMessage*, const char*) {
  ++state.publishes;
  return state.publishResult;
}
DDS_EXPORT BOOL DDS_DestroyCommonPublisher(void* publisher) { return Destroy(publisher); }

DDS_EXPORT void* DDS_CreateCommonSubscriber(const char*, uint32_t, DDS_CommonMessageCallback callback,
                                            void* userData) {
  auto* object = static_cast<Object*>(Make(fake::kSubscriber));
  if (object != nullptr) {
    object->callback = callback;
    object->userData = userData;
  }
  return object;
}

DDS_EXPORT BOOL DDS_InitCommonSubscriber(void* subscriber) {
  auto* object = static_cast<Object*>(subscriber);
  std::string text;
  {
    std::lock_guard lock(state.mu);
    // Copied under the lock and delivered after it, so the callback runs without holding state.mu.
    text = state.deliverAtInit;
  }
  if (!text.empty()) object->callback(nullptr, text.c_str(), object->userData);
  return 1;
}

DDS_EXPORT BOOL DDS_DestroyCommonSubscriber(void* subscriber) { return Destroy(subscriber); }

DDS_EXPORT void* DDS_CreateRpcClient(const char*) { return Make(fake::kClient); }

DDS_EXPORT char* DDS_SendRpcRequest(void* client, const char* requestJson) {
  if (client == nullptr) return nullptr;
  std::unique_lock lock(state.mu);
  ++state.calls;
  ++state.callsInside;
  state.lastRequest = requestJson != nullptr ? requestJson : "";
  // Wakes a test that waits for the call to be inside; the request is already recorded by then.
  state.cv.notify_all();
  // The wait gives up the mutex, so a test can change the script or let other calls in while this
  // one is held.
  state.cv.wait(lock, [] { return !state.holdCalls; });
  --state.callsInside;
  // Read after the hold, so a reply set meanwhile is the one returned. Without a reply the caller
  // gets null.
  if (!state.reply) return nullptr;
  char* text = new char[state.reply->size() + 1];
  std::memcpy(text, state.reply->c_str(), state.reply->size() + 1);
  // Noted under the same lock, before the caller can hand the text to DDS_Free.
  state.issued.insert(text);
  return text;
}

DDS_EXPORT BOOL DDS_DestroyRpcClient(void* client) { return Destroy(client); }

DDS_EXPORT void* DDS_CreateRpcService(const char*, DDS_RptMessageCallback, void*) { return nullptr; }
DDS_EXPORT BOOL DDS_DestroyRpcService(void*) { return 1; }

}  // extern "C"
