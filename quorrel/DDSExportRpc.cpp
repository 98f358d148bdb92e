// The request/reply functions of the C interface. They log as the C interface does.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "DDSExport.h"
#include "c_text.hpp"
#include "dds_log.hpp"
#include "ddsrpcClient.hpp"
#include "ddsrpcService.hpp"
#include "reply_text.hpp"
#include "request_json.hpp"

// Log lines written here name DDSExport.cpp as their file, while the line number counts in this
// one.
#define EXPORT_LOG(level, ...) write_log((level), "DDSExport.cpp", __LINE__, __func__, __VA_ARGS__)

namespace {

// Codes for answers made here without a reply from the service: 1001 for a null request text, 1000
// for anything thrown while handling one.
constexpr int32_t kCodeParse = 1000;
constexpr int32_t kCodeNull = 1001;

const char* printable(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

extern "C" {

void* DDS_CreateRpcClient(const char* serviceName) {
  try {
    if (serviceName == nullptr) {
      EXPORT_LOG(kLogError, "failed to init client: %s", printable(serviceName));
      return nullptr;
    }
    // The unique_ptr deletes the client when init returns false or throws; release gives it to the
    // caller only after init succeeded.
    auto client = std::make_unique<FastDDSRPCClient>();
    if (client->init(serviceName)) return client.release();
    EXPORT_LOG(kLogError, "failed to init client: %s", serviceName);
  } catch (...) {
    EXPORT_LOG(kLogError, "failed to init client: %s", printable(serviceName));
  }
  return nullptr;
}

// A null requestJson still gets a text to free, the 1001 failure, whereas a null client gets null.
char* DDS_SendRpcRequest(void* client, const char* requestJson) {
  if (client == nullptr) {
    EXPORT_LOG(kLogError, "client is NULL");
    return nullptr;
  }
  try {
    std::string text;
    if (requestJson == nullptr) {
      EXPORT_LOG(kLogError, "client or requestJson is NULL");
      text = failure_text(kCodeNull, "client or requestJson is NULL");
    } else {
      EXPORT_LOG(kLogInfo, "json: %s", requestJson);
      try {
        TaskRequestType request;
        int32_t timeout_s = kDefaultTimeoutS;
        // A false result is turned into an exception so that it takes the same way out as a thrown
        // one: the catch below, with code 1000.
        if (!read_request(requestJson, request, timeout_s)) throw std::invalid_argument("key type");
        auto* rpc_client = static_cast<FastDDSRPCClient*>(client);
        // The request is moved from here and must not be read after this call.
        auto [taken, reply] = rpc_client->call(std::move(request), TaskReplyType(), timeout_s);
        text = reply_text(taken, reply);
      } catch (...) {
        EXPORT_LOG(kLogError, "failed to parse json: %s", requestJson);
        text = failure_text(kCodeParse, "failed to parse json");
      }
    }
    char* result = new_c_text(text);
    if (result == nullptr) return nullptr;
    EXPORT_LOG(kLogInfo, "leave result: %s", result);
    return result;
  } catch (...) {
    // Out of memory while building the answer; no text can be made.
    return nullptr;
  }
}

BOOL DDS_DestroyRpcClient(void* client) {
  try {
    // A void pointer carries no type, so only a handle from DDS_CreateRpcClient may come here: the
    // cast decides which destructor runs.
    delete static_cast<FastDDSRPCClient*>(client);
  } catch (...) {
  }
  return 1;
}

void* DDS_CreateRpcService(const char* serviceName, DDS_RptMessageCallback callback,
                           void* userData) {
  try {
    if (serviceName == nullptr) {
      EXPORT_LOG(kLogError, "failed to init service: %s", printable(serviceName));
      return nullptr;
    }
    // Callback and userData go in before init, so they are in place before the service can receive
    // a request.
    auto service = std::make_unique<RobotService>(callback, userData);
    if (service->init(serviceName)) return service.release();
    EXPORT_LOG(kLogError, "failed to init service: %s", serviceName);
  } catch (...) {
    EXPORT_LOG(kLogError, "failed to init service: %s", printable(serviceName));
  }
  return nullptr;
}

BOOL DDS_DestroyRpcService(void* service) {
  try {
    delete static_cast<RobotService*>(service);
  } catch (...) {
  }
  return 1;
}

}  // extern "C"
