#include "engine/loader.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dds/topic.hpp"
#include "logger/log.hpp"

namespace {

// The agent's callbacks as the library calls them. Nothing may leave them as an exception.
extern "C" {
static void LogCallback(int32_t /*level*/, const char* message) { engine::goLogCallback(message); }

static BOOL CommonMessageCallback(const DDS_CommonMessage* /*m*/, const char* jMsg, void* userData) {
  engine::goCommonMessageCallback(jMsg, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(userData)));
  return 1;
}
}

// Looks `name` up into `out`; the loader's error text when it is missing.
template <class F>
bool Find(void* so, const char* name, F& out, std::string& error) {
  dlerror();
  out = reinterpret_cast<F>(dlsym(so, name));
  if (out != nullptr) return true;
  const char* text = dlerror();
  if (error.empty()) error = text != nullptr ? text : std::string(name) + ": symbol is null";
  return false;
}

}  // namespace

namespace engine {

std::shared_ptr<Library> Library::Load(const char* soName) {
  std::printf("enter load engine: %s\n", soName);
  void* so = dlopen(soName, RTLD_NOW);
  std::printf("so handle: %p\n", so);
  if (so == nullptr) {
    const char* error = dlerror();
    std::printf("load engine failed, err: %s\n", error != nullptr ? error : "");
    std::fflush(stdout);
    return nullptr;
  }
  std::shared_ptr<Library> lib(new Library());
  lib->soHandle = so;

  std::string error;
  bool complete = Find(so, "DDS_SetLogCallback", lib->m_setLogCallback, error);
  complete &= Find(so, "DDS_CreateCommonPublisher", lib->m_createCommonPublisher, error);
  complete &= Find(so, "DDS_DestroyCommonPublisher", lib->m_destroyCommonPublisher, error);
  complete &= Find(so, "DDS_InitCommonPublisher", lib->m_initCommonPublisher, error);
  complete &= Find(so, "DDS_PublishCommonMessage", lib->m_publishCommonMessage, error);
  complete &= Find(so, "DDS_CreateCommonSubscriber", lib->m_createCommonSubscriber, error);
  complete &= Find(so, "DDS_DestroyCommonSubscriber", lib->m_destroyCommonSubscriber, error);
  complete &= Find(so, "DDS_InitCommonSubscriber", lib->m_initCommonSubscriber, error);
  complete &= Find(so, "DDS_CreateRpcClient", lib->m_createRpcClient, error);
  complete &= Find(so, "DDS_DestroyRpcClient", lib->m_destroyRpcClient, error);
  complete &= Find(so, "DDS_SendRpcRequest", lib->m_sendRpcRequest, error);
  // The service functions are looked up as the library is expected to have them, but the
  // agent serves nothing, so they are not kept.
  (void)dlsym(so, "DDS_CreateRpcService");
  (void)dlsym(so, "DDS_DestroyRpcService");
  complete &= Find(so, "DDS_Free", lib->m_free, error);
  if (!complete) {
    // No call may go through a missing function: a library without one is not used.
    std::printf("load engine failed, err: %s\n", error.c_str());
    std::fflush(stdout);
    return nullptr;
  }
  std::fflush(stdout);
  return lib;
}

Library::~Library() {
  if (soHandle != nullptr) dlclose(soHandle);
}

void Library::SetLogCallback() const { m_setLogCallback(LogCallback); }

void* Library::CreateCommonSubscriber(const char* topicName, std::uint32_t domainId, std::int64_t userData) const {
  void* handle = m_createCommonSubscriber(topicName, domainId, CommonMessageCallback,
                                          reinterpret_cast<void*>(static_cast<std::intptr_t>(userData)));
  if (handle != nullptr) m_initCommonSubscriber(handle);
  return handle;
}

BOOL Library::DestroyCommonSubscriber(void* handle) const { return m_destroyCommonSubscriber(handle); }

void* Library::CreateCommonPublisher(const char* topicName, std::uint32_t domainId) const {
  void* handle = m_createCommonPublisher(topicName, domainId);
  if (handle != nullptr) m_initCommonPublisher(handle);
  return handle;
}

BOOL Library::PublishCommonMessage(void* handle, const char* json) const {
  return m_publishCommonMessage(handle, nullptr, json);
}

BOOL Library::DestroyCommonPublisher(void* handle) const { return m_destroyCommonPublisher(handle); }

void* Library::CreateRpcClient(const char* serviceName) const { return m_createRpcClient(serviceName); }

char* Library::SendRpcRequest(void* handle, const char* request) const { return m_sendRpcRequest(handle, request); }

BOOL Library::DestroyRpcClient(void* handle) const { return m_destroyRpcClient(handle); }

void Library::Free(char* text) const { m_free(text); }

void goLogCallback(const char* message) {
  try {
    logger::Log().Infof("dds: %s", std::string(message != nullptr ? message : ""));
  } catch (...) {
    // A line that cannot be logged is lost; the library's thread goes on.
  }
}

void goCommonMessageCallback(const char* msg, std::int64_t userData) {
  try {
    std::string text(msg != nullptr ? msg : "");
    logger::Log().Infof("common message: %s", text);
    std::shared_ptr<dds::DDSTopic> topic = dds::GetTopic().Get(userData);
    if (topic == nullptr) {
      logger::Log().Infof("topic not found, id: %d", userData);
      return;
    }
    // Holds the listener thread while the queue is full; a destroy closes the queue first,
    // which lets this return.
    topic->C.Push(std::move(text));
  } catch (...) {
    // The message is lost; nothing may reach the library's thread.
  }
}

}  // namespace engine
