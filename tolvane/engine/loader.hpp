// The loader layer: libQuorrel opened with the dynamic loader, its functions looked up by
// name, and thin wrappers that call them. Only this layer knows the library's C functions.
#pragma once

#include <cstdint>
#include <memory>

#include "DDSExport.h"

namespace engine {

using DDS_SetLogCallbackFunc = decltype(&DDS_SetLogCallback);
using DDS_CreateCommonPublisherFunc = decltype(&DDS_CreateCommonPublisher);
using DDS_DestroyCommonPublisherFunc = decltype(&DDS_DestroyCommonPublisher);
using DDS_InitCommonPublisherFunc = decltype(&DDS_InitCommonPublisher);
using DDS_PublishCommonMessageFunc = decltype(&DDS_PublishCommonMessage);
using DDS_CreateCommonSubscriberFunc = decltype(&DDS_CreateCommonSubscriber);
using DDS_DestroyCommonSubscriberFunc = decltype(&DDS_DestroyCommonSubscriber);
using DDS_InitCommonSubscriberFunc = decltype(&DDS_InitCommonSubscriber);
using DDS_CreateRpcClientFunc = decltype(&DDS_CreateRpcClient);
using DDS_SendRpcRequestFunc = decltype(&DDS_SendRpcRequest);
using DDS_DestroyRpcClientFunc = decltype(&DDS_DestroyRpcClient);
using DDS_FreeFunc = decltype(&DDS_Free);

// One opened library. It is closed when its last holder lets go: the engine until Deinit,
// every live handle and every running call, so that no call and no library thread outlives
// the library's code.
class Library {
 public:
  // Opens soName with immediate binding and looks up its functions, printing
  // "enter load engine: %s", "so handle: %p" and, on failure, "load engine failed, err: %s"
  // on standard output. Null when the library cannot be opened or lacks a function it needs.
  static std::shared_ptr<Library> Load(const char* soName);

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Routes the library's log lines to the agent's log ("dds: %s").
  void SetLogCallback() const;
  // Creates and initialises a subscriber whose messages reach the topic with Id userData; the
  // initialisation's result is not looked at. Null when the library made nothing.
  void* CreateCommonSubscriber(const char* topicName, std::uint32_t domainId, std::int64_t userData) const;
  BOOL DestroyCommonSubscriber(void* handle) const;
  // Creates and initialises a publisher; the initialisation's result is not looked at.
  void* CreateCommonPublisher(const char* topicName, std::uint32_t domainId) const;
  // The message is taken from the JSON text.
  BOOL PublishCommonMessage(void* handle, const char* json) const;
  BOOL DestroyCommonPublisher(void* handle) const;
  void* CreateRpcClient(const char* serviceName) const;
  // The reply text belongs to the library: release it with Free.
  char* SendRpcRequest(void* handle, const char* request) const;
  BOOL DestroyRpcClient(void* handle) const;
  void Free(char* text) const;

 private:
  Library() = default;

  void* soHandle = nullptr;
  DDS_SetLogCallbackFunc m_setLogCallback = nullptr;
  DDS_CreateCommonPublisherFunc m_createCommonPublisher = nullptr;
  DDS_DestroyCommonPublisherFunc m_destroyCommonPublisher = nullptr;
  DDS_InitCommonPublisherFunc m_initCommonPublisher = nullptr;
  DDS_PublishCommonMessageFunc m_publishCommonMessage = nullptr;
  DDS_CreateCommonSubscriberFunc m_createCommonSubscriber = nullptr;
  DDS_DestroyCommonSubscriberFunc m_destroyCommonSubscriber = nullptr;
  DDS_InitCommonSubscriberFunc m_initCommonSubscriber = nullptr;
  DDS_CreateRpcClientFunc m_createRpcClient = nullptr;
  DDS_DestroyRpcClientFunc m_destroyRpcClient = nullptr;
  DDS_SendRpcRequestFunc m_sendRpcRequest = nullptr;
  DDS_FreeFunc m_free = nullptr;
};

// Receivers of the library's callbacks, on the library's threads.
// A library log line, logged as "dds: %s".
void goLogCallback(const char* message);
// One common message for the subscriber topic with Id userData: queued on the topic, waiting
// while its queue is full; dropped when no such topic is registered or its queue is closed.
void goCommonMessageCallback(const char* msg, std::int64_t userData);

}  // namespace engine
