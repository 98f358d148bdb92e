// A foreign request/reply peer made of plain DDS endpoints on a service's two topics, as
// another DDS implementation would see them: it writes requests with the write parameters it
// is given and reads every reply, whoever it is addressed to. It can also answer as a replier
// that applies no reply filter.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastrtps/rtps/common/WriteParams.h>

#include "commandrpcPubSubTypes.h"
#include "rpc/task_qos.hpp"

namespace rpctest {

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

class RawPeer {
 public:
  // reply_durability: the reply reader's durability (VOLATILE misses replies written before
  // it matched). with_reader false makes the reader only on MakeReplyReader.
  explicit RawPeer(const std::string& service, bool with_reader = true,
                   fdds::DurabilityQosPolicyKind reply_durability =
                       fdds::TRANSIENT_LOCAL_DURABILITY_QOS)
      : reply_durability_(reply_durability) {
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    participant_ = factory->create_participant(0, rpc::task_participant_qos("raw_peer"));
    if (participant_ == nullptr) throw std::runtime_error("no participant");
    fdds::TypeSupport request_type(new TaskRequestTypePubSubType());
    fdds::TypeSupport reply_type(new TaskReplyTypePubSubType());
    request_type.register_type(participant_, service + "_Request");
    reply_type.register_type(participant_, service + "_Reply");
    request_topic_ = participant_->create_topic(service + "_Request", service + "_Request",
                                                fdds::TOPIC_QOS_DEFAULT);
    reply_topic_ = participant_->create_topic(service + "_Reply", service + "_Reply",
                                              fdds::TOPIC_QOS_DEFAULT);
    publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    writer_ = publisher_->create_datawriter(request_topic_, rpc::task_requester_qos().writer_qos);
    if (writer_ == nullptr) throw std::runtime_error("no writer");
    if (with_reader) MakeReplyReader();
  }

  ~RawPeer() {
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }

  void MakeReplyReader() {
    fdds::DataReaderQos qos = rpc::task_requester_qos().reader_qos;
    qos.durability().kind = reply_durability_;
    reader_ = subscriber_->create_datareader(reply_topic_, qos);
    if (reader_ == nullptr) throw std::runtime_error("no reader");
  }

  void MakeReplyWriter() {
    reply_writer_ =
        publisher_->create_datawriter(reply_topic_, rpc::task_replier_qos().writer_qos);
    if (reply_writer_ == nullptr) throw std::runtime_error("no reply writer");
  }

  // Waits until the reply writer has matched a reply reader.
  bool WaitForReplyReader(std::chrono::milliseconds timeout) const {
    return WaitForMatch(reply_writer_, timeout);
  }

  // Writes a reply addressed by the related identity.
  void Reply(const std::string& task_result, const rtps::SampleIdentity& related) {
    TaskReplyType reply;
    reply.taskResult(task_result);
    rtps::WriteParams params;
    params.related_sample_identity(related);
    if (!reply_writer_->write(&reply, params)) throw std::runtime_error("write failed");
  }

  fdds::DataWriter* writer() const { return writer_; }
  const rtps::GUID_t& writer_guid() const { return writer_->guid(); }

  // Waits until the writer has matched a request reader.
  bool WaitForService(std::chrono::milliseconds timeout) const {
    return WaitForMatch(writer_, timeout);
  }

  // Writes a request with the given parameters; the identity the request got.
  rtps::SampleIdentity Send(const std::string& task_data, rtps::WriteParams params = {}) {
    TaskRequestType request;
    request.taskData(task_data);
    if (!writer_->write(&request, params)) throw std::runtime_error("write failed");
    return params.sample_identity();
  }

  // The next reply with its related sample identity, or nothing within timeout.
  std::optional<std::pair<TaskReplyType, rtps::SampleIdentity>> Take(
      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      TaskReplyType reply;
      fdds::SampleInfo info;
      if (reader_->take_next_sample(&reply, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) return std::make_pair(reply, info.related_sample_identity);
        continue;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return std::nullopt;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(
          static_cast<int32_t>(ms / 1000), static_cast<uint32_t>((ms % 1000) * 1000000)));
    }
  }

 private:
  static bool WaitForMatch(fdds::DataWriter* writer, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      fdds::PublicationMatchedStatus status;
      writer->get_publication_matched_status(status);
      if (status.current_count > 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fdds::DurabilityQosPolicyKind reply_durability_;
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Topic* request_topic_ = nullptr;
  fdds::Topic* reply_topic_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Subscriber* subscriber_ = nullptr;
  fdds::DataWriter* writer_ = nullptr;
  fdds::DataReader* reader_ = nullptr;
  fdds::DataWriter* reply_writer_ = nullptr;
};

}  // namespace rpctest
