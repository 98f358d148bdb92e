// Shared pieces of the request/reply tests: the library's log lines, and the library loaded the
// way the agent loads it.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DDSExport.h"
#include "support/robot_peer.hpp"

namespace rpctest {

// Collects every line of the library's log sink (one process-wide sink).
class LibraryLog {
 public:
  static void Sink(int32_t level, const char* text) {
    std::fprintf(stderr, "quorrel %d: %s\n", level, text);  // shown when a test fails
    std::lock_guard lock(mutex());
    lines().push_back({level, text});
    changed().notify_all();
  }
  static void Clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }
  // Lines whose text ends with suffix (the text behind the "file:line function: " prefix).
  static std::size_t Count(int32_t level, const std::string& suffix) {
    std::lock_guard lock(mutex());
    return CountLocked(level, suffix);
  }
  static bool WaitFor(int32_t level, const std::string& suffix,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex());
    return changed().wait_for(lock, timeout, [&] { return CountLocked(level, suffix) > 0; });
  }

 private:
  struct Line {
    int32_t level;
    std::string text;
  };
  static std::size_t CountLocked(int32_t level, const std::string& suffix) {
    return static_cast<std::size_t>(std::count_if(lines().begin(), lines().end(), [&](const Line& l) {
      return l.level == level && l.text.size() >= suffix.size() &&
             l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& changed() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> l;
    return l;
  }
};

// The request/reply functions of the shared library, loaded with dlopen.
struct RpcApi {
  decltype(&DDS_SetLogCallback) set_log = nullptr;
  decltype(&DDS_Free) free_text = nullptr;
  decltype(&DDS_CreateRpcClient) create_client = nullptr;
  decltype(&DDS_SendRpcRequest) send = nullptr;
  decltype(&DDS_DestroyRpcClient) destroy_client = nullptr;
  decltype(&DDS_CreateRpcService) create_service = nullptr;
  decltype(&DDS_DestroyRpcService) destroy_service = nullptr;

  static const RpcApi& Get() {
    static const RpcApi api = Load();
    return api;
  }

  // Sends and returns the reply text (released here); "<null>" for no text.
  std::string Send(void* client, const char* request) const {
    char* text = send(client, request);
    if (text == nullptr) return "<null>";
    std::string copy = text;
    free_text(text);
    return copy;
  }

 private:
  template <typename F>
  static F Find(void* library, const char* name) {
    void* f = dlsym(library, name);
    if (f == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<F>(f);
  }
  static RpcApi Load() {
    void* library = dlopen(support::QuorrelLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    RpcApi api;
    api.set_log = Find<decltype(set_log)>(library, "DDS_SetLogCallback");
    api.free_text = Find<decltype(free_text)>(library, "DDS_Free");
    api.create_client = Find<decltype(create_client)>(library, "DDS_CreateRpcClient");
    api.send = Find<decltype(send)>(library, "DDS_SendRpcRequest");
    api.destroy_client = Find<decltype(destroy_client)>(library, "DDS_DestroyRpcClient");
    api.create_service = Find<decltype(create_service)>(library, "DDS_CreateRpcService");
    api.destroy_service = Find<decltype(destroy_service)>(library, "DDS_DestroyRpcService");
    api.set_log(&LibraryLog::Sink);
    return api;
  }
};

}  // namespace rpctest
