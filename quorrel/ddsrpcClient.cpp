/*
 * Sends a request to a service and blocks until its reply or a deadline. init makes the client's
 * own participant, service and requester, then checks that both directions have a peer and reports
 * failure if not. call takes replies until one carries the identity of its request. shutdown, also
 * run by the destructor, releases everything in reverse order, including what a failed init left
 * behind.
 */
#include "ddsrpcClient.hpp"

#include <thread>
#include <unistd.h>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "dds_log.hpp"
#include "dds_participant.hpp"
#include "rpc/task_qos.hpp"

namespace fdds = eprosima::fastdds::dds;

namespace {

constexpr int kMatchChecks = 10;

// Remaining wait as a DDS duration; never negative.
eprosima::fastrtps::Duration_t until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  // Splits whole seconds from the rest: 2.5 s left becomes 2 and 500000000 ns; a deadline already
  // passed gives 0 and 0.
  return eprosima::fastrtps::Duration_t(static_cast<int32_t>(seconds.count()),
                                        static_cast<uint32_t>((left - seconds).count()));
}

}  // namespace

FastDDSRPCClient::FastDDSRPCClient() : FastDDSRPCClient(Timing{}) {}

FastDDSRPCClient::FastDDSRPCClient(Timing timing) : timing_(timing) {}

FastDDSRPCClient::~FastDDSRPCClient() { shutdown(); }

bool FastDDSRPCClient::init(const std::string& service_name) {
  service_name_ = service_name;
  // Points into service_name_, so that string must not change while init runs.
  const char* name = service_name_.c_str();

  // The process id keeps clients of different processes apart: service "echo" in process 1234
  // gives echoClient1234.
  const fdds::DomainParticipantQos qos =
      rpc::task_participant_qos(service_name_ + "Client" + std::to_string(::getpid()));
  // Not the shared participant from get_participant: it is not reference counted, and shutdown
  // deletes it directly.
  participant_ = create_domain_participant(0, qos);
  if (participant_ == nullptr) {
    QLOG_ERROR("Failed to create participant: %s", name);
    return false;
  }

  // The client goes on when the registration fails: creating the service then fails.
  rpc::register_service_type(
      participant_,
      {fdds::TypeSupport(new TaskRequestTypePubSubType()),
       fdds::TypeSupport(new TaskReplyTypePubSubType())},
      service_name_);

  const rpc::RequesterQos requester_qos = rpc::task_requester_qos();
  service_ = rpc::Service::create(participant_, service_name_, service_name_);
  if (!service_) {
    QLOG_ERROR("Failed to create service: %s", name);
    return false;
  }
  requester_ = service_->create_requester(requester_qos);
  if (!requester_) {
    QLOG_ERROR("Failed to create requester: %s", name);
    return false;
  }

  std::this_thread::sleep_for(timing_.before_checks);
  // A side once seen matched stays so and is not asked again; both are needed, the writer for the
  // request and the reader for the reply.
  bool writer_matched = false;
  bool reader_matched = false;
  for (int i = 0; i < kMatchChecks && !(writer_matched && reader_matched); ++i) {
    fdds::PublicationMatchedStatus pub{};
    if (!writer_matched &&
        requester_->get_request_datawriter()->get_publication_matched_status(pub) ==
            ReturnCode_t::RETCODE_OK) {
      writer_matched = pub.current_count > 0;
    }
    fdds::SubscriptionMatchedStatus sub{};
    if (!reader_matched &&
        requester_->get_reply_datareader()->get_subscription_matched_status(sub) ==
            ReturnCode_t::RETCODE_OK) {
      reader_matched = sub.current_count > 0;
    }
  }
  std::this_thread::sleep_for(timing_.after_checks);

  if (writer_matched && reader_matched) {
    QLOG_INFO("FastDDSRPCClient initialized: %s", name);
    return true;
  }
  QLOG_ERROR("Requester matched timeout: %s", name);
  return false;
}

std::pair<bool, TaskReplyType> FastDDSRPCClient::call(TaskRequestType request, TaskReplyType reply,
                                                      int32_t timeout_s) {
  // One deadline covers the whole call; a negative timeout counts as 0.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int32_t>(timeout_s, 0));
  rpc::RequestInfo sent;
  if (requester_->send_request(&request, sent) != ReturnCode_t::RETCODE_OK) {
    requester_->forget_requests();
    return {false, std::move(reply)};
  }
  auto result = wait_for_reply(sent, std::move(reply), deadline);
  requester_->forget_requests();
  return result;
}

std::pair<bool, TaskReplyType> FastDDSRPCClient::wait_for_reply(
    const rpc::RequestInfo& sent, TaskReplyType reply,
    std::chrono::steady_clock::time_point deadline) {
  fdds::DataReader* reader = requester_->get_reply_datareader();
  for (;;) {
    // Each wait gets only the time left: with a 5 s timeout and an unrelated reply after 2 s, the
    // next wait lasts at most 3 s. On timeout the caller's own reply value is handed back.
    if (!reader->wait_for_unread_message(until(deadline))) return {false, std::move(reply)};
    for (;;) {
      TaskReplyType candidate;
      rpc::RequestInfo info;
      const ReturnCode_t ret = requester_->take_reply(&candidate, info);
      if (ret == ReturnCode_t::RETCODE_NO_DATA) break;
      if (ret != ReturnCode_t::RETCODE_OK) {
        QLOG_ERROR("Failed to take reply");
        return {false, std::move(reply)};
      }
      // A late reply to a call that timed out carries another identity, so it is dropped instead
      // of being returned for this request.
      if (info.related_sample_identity == sent.related_sample_identity) {
        return {true, std::move(candidate)};
      }
      QLOG_WARN("Dropped a reply to an earlier request: %s", service_name_.c_str());
    }
  }
}

void FastDDSRPCClient::shutdown() {
  QLOG_INFO("shutdown rpc client: %s", service_name_.c_str());
  std::lock_guard lock(mutex_);
  // The requester came from the service and the service was made on the participant, so they go
  // first; a second call finds only null pointers.
  requester_.reset();
  service_.reset();
  if (participant_ != nullptr) {
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    participant_ = nullptr;
  }
}
