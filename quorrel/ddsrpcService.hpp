// One served request/reply service: its own participant in domain 0, a replier, a thread of its
// own for each request running the handler (idle ones are reused); each finished handler's
// reply is sent in completion order.
// RobotService joins it to the host callback of the C interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include "DDSExport.h"
#include "commandrpcPubSubTypes.h"
#include "request_threads.hpp"
#include "rpc/replier.hpp"

// How long a reply waits for the requester's reply reader to match before it is written.
inline constexpr std::chrono::milliseconds kReplyReaderMatchWait{500};

template <typename RequestPubSubType, typename ReplyPubSubType>
class FastDDSRPCService {
 public:
  using Request = typename RequestPubSubType::type;
  using Reply = typename ReplyPubSubType::type;
  using Handler = std::function<Reply(const Request&)>;

  explicit FastDDSRPCService(Handler handler,
                             std::chrono::milliseconds reader_match_wait = kReplyReaderMatchWait);
  // Stops taking requests, sends the replies already finished, deletes the entities and waits
  // for handlers still running (their replies are not sent).
  ~FastDDSRPCService();
  FastDDSRPCService(const FastDDSRPCService&) = delete;
  FastDDSRPCService& operator=(const FastDDSRPCService&) = delete;

  // Makes the entities and installs the request listener. Called once;
  // after false the entities made so far stay until destruction.
  bool init(const std::string& service_name);

 private:
  // Receives the requests. The service detaches it before deleting the reader; detach waits
  // for callbacks in progress, and none reaches the service afterwards.
  class ReaderListener : public eprosima::fastdds::dds::DataReaderListener {
   public:
    explicit ReaderListener(FastDDSRPCService* owner);
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus&) override {}
    void detach();

   private:
    std::mutex mutex_;
    std::condition_variable idle_;  // wakes detach once no callback is in progress
    int active_ = 0;                // callbacks in progress
    FastDDSRPCService* owner_;
  };

  // The job of one request on its own thread: runs the handler and hands its reply on; a
  // failed handler's request gets no reply.
  struct RequestTask {
    FastDDSRPCService* owner;
    Handler handler;
    Request request;
    rpc::RequestInfo info;
    void operator()();
  };

  // A finished handler's reply and the request it answers.
  using Completed = std::pair<rpc::RequestInfo, Reply>;

  void shutdown();
  // Queues the reply in completion order and sends what is queued, unless another thread is
  // sending already.
  void complete(const rpc::RequestInfo& info, Reply reply);
  void send(Completed& completed) noexcept;
  // Takes every waiting request and starts its task.
  void take_requests();

  std::string service_name_;
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
  std::unique_ptr<rpc::Service> service_;
  std::unique_ptr<rpc::Replier> replier_;
  std::shared_ptr<ReaderListener> listener_;
  std::mutex send_mutex_;
  std::mutex completion_mutex_;
  std::condition_variable completion_cv_;  // wakes shutdown once no thread sends
  std::deque<Completed> completed_requests_;
  bool sending_ = false;
  std::atomic<bool> running_{true};
  std::unique_ptr<RequestThreads> request_threads_;  // reset by shutdown once handlers end
  std::mutex handler_mutex_;
  const Handler handler_;
  const std::chrono::milliseconds reader_match_wait_;
};

using TaskService = FastDDSRPCService<TaskRequestTypePubSubType, TaskReplyTypePubSubType>;

// The object behind a service handle: hands each request to the host callback as a JSON text
// and answers it with an empty reply.
class RobotService {
 public:
  RobotService(DDS_RptMessageCallback callback, void* user_data);
  // Destroys the service first, which waits for callbacks still running.
  ~RobotService();
  RobotService(const RobotService&) = delete;
  RobotService& operator=(const RobotService&) = delete;

  bool init(const std::string& service_name);

  // Runs on the request's own thread. Throws when the request cannot be rendered as JSON (a
  // text that is not UTF-8); the request then gets no reply.
  TaskReplyType handle_request(const TaskRequestType& request);

  // The callback's text: {"async","clientId","data","serviceName","taskData","timestamp"},
  // compact, non-ASCII as it is. Throws nlohmann::json::type_error for a text that is not UTF-8.
  static std::string request_text(const TaskRequestType& request);

 private:
  std::unique_ptr<TaskService> service_;
  DDS_RptMessageCallback callback_;
  void* user_data_;
};
