/*
 * libQuorrel: DDS publish/subscribe and request/reply behind a plain C interface.
 *
 * Conventions shared by every function below:
 * - Truth results are BOOL, a 32-bit int: 0 false, 1 true; no other value is returned.
 * - A handle is an opaque pointer to the object its Create function made. The caller owns it
 *   until it passes it to the matching Destroy function; the library keeps no list of handles
 *   and never frees one by itself. Pass a handle only to the functions of its own family.
 * - Texts are NUL-terminated; JSON texts are UTF-8. Texts and records passed in stay the
 *   caller's and are read only during the call; what the library keeps it copies.
 * - Texts and records handed to a callback are valid only during that callback.
 * - A text returned to the caller (DDS_SendRpcRequest) is released with DDS_Free, and only so.
 * - No C++ exception leaves any function; a failure ends in the documented failure result.
 * - Callbacks run on the library's own threads (DDS listener and request threads), possibly
 *   several at once; a callback must not destroy the handle that calls it.
 */
#ifndef QUORREL_DDSEXPORT_H
#define QUORREL_DDSEXPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define DDS_EXPORT __attribute__((visibility("default")))
#else
#define DDS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;

/* ---- Logging ------------------------------------------------------------------------------ */

/* Receives one formatted line: "<file>:<line> <function>: <message>", at most 1023 characters.
 * level: 1 information, 3 warning, 4 error. */
typedef void (*DDS_LogCallback)(int32_t level, const char* text);

/* Replaces the process-wide log sink (default: standard output); null silences the library.
 * Then logs the two version lines through the new sink. */
DDS_EXPORT void DDS_SetLogCallback(DDS_LogCallback sink);

/* Releases a text returned by the library; null is ignored. */
DDS_EXPORT void DDS_Free(char* text);

/* ---- Records and callbacks of publish/subscribe -------------------------------------------- */

typedef struct DDS_CommonMessage {
  uint64_t timestamp;
  uint32_t seq;
  const char* message;
} DDS_CommonMessage;

typedef struct DDS_AudioMessage {
  uint64_t value0;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
  uint32_t param4;
  uint32_t param5;
  uint32_t param6;
  uint32_t param7;
  const uint8_t* payload;
  int32_t payload_size; /* number of bytes at payload */
} DDS_AudioMessage;

/* One received common message: the record and the same message as the JSON text
 * {"message":...,"seq":...,"timestamp":...}. The result is ignored. */
typedef BOOL (*DDS_CommonMessageCallback)(const DDS_CommonMessage* m, const char* jMsg,
                                          void* userData);
typedef void (*DDS_AudioMessageCallback)(const DDS_AudioMessage* m, void* userData);

/* ---- Common publisher ---------------------------------------------------------------------- */

/* Makes a publisher object for (topic, domain) without any DDS entity; null on failure
 * (null topicName). */
DDS_EXPORT void* DDS_CreateCommonPublisher(const char* topicName, uint32_t domainId);
/* Creates the DDS entities. False for a null handle or when the shared participant (QoS
 * profile file) or an entity cannot be made; true on an initialised publisher. */
DDS_EXPORT BOOL DDS_InitCommonPublisher(void* publisher);
/* Publishes one message. A non-empty jMsg wins: its keys "timestamp", "seq" and "message"
 * fill the sample (a missing key or a non-object document leaves the defaults 0, 0, "");
 * else commonMsg is copied. False for a null handle, no message, a jMsg that is no JSON or
 * has a key of the wrong type, or a write that fails. */
DDS_EXPORT BOOL DDS_PublishCommonMessage(void* publisher, const DDS_CommonMessage* commonMsg,
                                         const char* jMsg);
/* Deletes the publisher and its entities; null is ignored. Always true. */
DDS_EXPORT BOOL DDS_DestroyCommonPublisher(void* publisher);

/* ---- Audio publisher ----------------------------------------------------------------------- */

DDS_EXPORT void* DDS_CreateAudioPublisher(const char* topicName, uint32_t domainId);
DDS_EXPORT BOOL DDS_InitAudioPublisher(void* publisher);
/* False for a null handle or record, a negative payload_size, a null payload with a positive
 * payload_size, or a write that fails. */
DDS_EXPORT BOOL DDS_PublishAudioMessage(void* publisher, const DDS_AudioMessage* audioMsg);
DDS_EXPORT BOOL DDS_DestroyAudioPublisher(void* publisher);

/* ---- Common subscriber --------------------------------------------------------------------- */

/* Makes a subscriber object; callback may be null (samples are then only logged); userData is
 * passed back untouched. No DDS entity exists until Init. Null on failure (null topicName). */
DDS_EXPORT void* DDS_CreateCommonSubscriber(const char* topicName, uint32_t domainId,
                                            DDS_CommonMessageCallback callback, void* userData);
/* Creates the DDS entities; from then on the callback can run on a DDS listener thread. */
DDS_EXPORT BOOL DDS_InitCommonSubscriber(void* subscriber);
/* Deletes the reader first: once this returns no callback of this subscriber runs. Always true. */
DDS_EXPORT BOOL DDS_DestroyCommonSubscriber(void* subscriber);

/* ---- Audio subscriber ---------------------------------------------------------------------- */

DDS_EXPORT void* DDS_CreateAudioSubscriber(const char* topicName, uint32_t domainId,
                                           DDS_AudioMessageCallback callback, void* userData);
DDS_EXPORT BOOL DDS_InitAudioSubscriber(void* subscriber);
DDS_EXPORT BOOL DDS_DestroyAudioSubscriber(void* subscriber);

/* ---- Request/reply client ------------------------------------------------------------------ */

/* Joins domain 0 and waits about 3 s for the service to match; null on failure. */
DDS_EXPORT void* DDS_CreateRpcClient(const char* serviceName);
/* Sends the JSON request {"clientId","serviceName","timestamp","data","async","taskData",
 * "timeout" (seconds, default 5)} and waits for the reply. Returns the reply as a new JSON
 * text {"code","message","result","serverId","taskResult","timestamp"}, released by the
 * caller with DDS_Free; null only for a null client. Blocks up to the time-out. */
DDS_EXPORT char* DDS_SendRpcRequest(void* client, const char* requestJson);
/* Deletes the client; null is ignored. Always true. */
DDS_EXPORT BOOL DDS_DestroyRpcClient(void* client);

/* ---- Request/reply service ----------------------------------------------------------------- */

/* One request as the JSON text {"async","clientId","data","serviceName","taskData",
 * "timestamp"}; runs on a thread of its own per request. The result is ignored. */
typedef BOOL (*DDS_RptMessageCallback)(const char* jMsg, void* userData);

/* Serves the named service on domain 0; every request is answered with an empty reply after
 * the callback (may be null) returns. Null on failure. */
DDS_EXPORT void* DDS_CreateRpcService(const char* serviceName, DDS_RptMessageCallback callback,
                                      void* userData);
/* Stops the service, waiting for running callbacks; null is ignored. Always true. */
DDS_EXPORT BOOL DDS_DestroyRpcService(void* service);

#ifdef __cplusplus
}
#endif

#endif /* QUORREL_DDSEXPORT_H */
