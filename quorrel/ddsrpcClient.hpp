// One request/reply client of a named robot service: its own participant in domain 0, a
// requester, and blocking calls that send one request and wait for its reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "commandrpcPubSubTypes.h"
#include "rpc/requester.hpp"

class FastDDSRPCClient {
 public:
  // Pauses of init around the match checks; tests shorten them.
  struct Timing {
    std::chrono::milliseconds before_checks{1000};
    std::chrono::milliseconds after_checks{2000};
  };

  FastDDSRPCClient();
  explicit FastDDSRPCClient(Timing timing);
  ~FastDDSRPCClient();
  FastDDSRPCClient(const FastDDSRPCClient&) = delete;
  FastDDSRPCClient& operator=(const FastDDSRPCClient&) = delete;

  // Makes the entities and waits for the service to match (about 3 s once the requester is
  // made). False when an entity cannot be made or the request writer or reply reader is
  // unmatched at the checks about 1 s after the requester was made. Called once.
  bool init(const std::string& service_name);

  // Sends the request and waits up to timeout_s seconds for the reply to it. True with that
  // reply; false with `reply` unchanged when the send fails or no reply to this request came.
  // Replies to earlier requests (late after their call gave up) are dropped with a log line.
  // One call at a time per client. Once the call has ended, its request leaves the request
  // writer's history: a service that starts again is sent at most the request of the call
  // still waiting, not those already answered or given up.
  std::pair<bool, TaskReplyType> call(TaskRequestType request, TaskReplyType reply,
                                      int32_t timeout_s);

 private:
  // Waits for the reply to the sent request until the deadline.
  std::pair<bool, TaskReplyType> wait_for_reply(const rpc::RequestInfo& sent, TaskReplyType reply,
                                                std::chrono::steady_clock::time_point deadline);
  void shutdown();

  std::string service_name_;
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
  std::unique_ptr<rpc::Service> service_;
  std::unique_ptr<rpc::Requester> requester_;
  std::mutex mutex_;
  Timing timing_;
};
