/*
 * Builds the DDS entities behind one named service and makes requesters and repliers from them.
 * The service type must be registered first, since create looks its two types up by name; create
 * then makes the topics, the reply filter, a publisher and a subscriber, which the endpoints
 * share. Whatever could not be made stays null and the destructors skip nulls, so a half-built
 * object is cleaned up by dropping it.
 */
#include "rpc/service.hpp"

#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "rpc/replier.hpp"
#include "rpc/reply_filter.hpp"
#include "rpc/requester.hpp"

namespace rpc {

namespace {

// The same suffixes serve topic names and type names. Both must agree with the peer's for
// endpoints to match, so changing one cuts off peers that use the old name.
std::string request_name(const std::string& name) { return name + "_Request"; }
std::string reply_name(const std::string& name) { return name + "_Reply"; }
std::string filtered_reply_name(const std::string& name) { return name + "_ReplyFiltered"; }

}  // namespace

ReturnCode_t register_service_type(dds::DomainParticipant* participant,
                                        const ServiceTypeSupport& types,
                                        const std::string& service_type_name) {
  if (participant == nullptr || types.request.empty() || types.reply.empty()) {
    return ReturnCode_t::RETCODE_BAD_PARAMETER;
  }
  ReturnCode_t ret = participant->register_type(types.request,
                                                     request_name(service_type_name));
  // If the reply type fails after this, the request type stays registered; create checks for both,
  // so it still gives no service.
  if (ret != ReturnCode_t::RETCODE_OK) return ret;
  return participant->register_type(types.reply, reply_name(service_type_name));
}

Service::Service(dds::DomainParticipant* participant, std::string service_name)
    : participant_(participant), service_name_(std::move(service_name)) {}

std::unique_ptr<Service> Service::create(dds::DomainParticipant* participant,
                                         const std::string& service_name,
                                         const std::string& service_type_name) {
  if (participant == nullptr) return nullptr;
  const std::string request_type = request_name(service_type_name);
  const std::string reply_type = reply_name(service_type_name);
  if (participant->find_type(request_type).empty() || participant->find_type(reply_type).empty()) {
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Service> service(new Service(participant, service_name));
  service->request_topic_ = participant->create_topic(request_name(service_name), request_type,
                                                      dds::TOPIC_QOS_DEFAULT);
  service->reply_topic_ = participant->create_topic(reply_name(service_name), reply_type,
                                                    dds::TOPIC_QOS_DEFAULT);
  // A replier's participant needs the filter to apply it before sending.
  if (service->reply_topic_ != nullptr &&
      register_reply_filter(participant) == ReturnCode_t::RETCODE_OK) {
    // The filter ignores its expression and parameters, so blank ones will do.
    service->filtered_reply_topic_ = participant->create_contentfilteredtopic(
        filtered_reply_name(service_name), service->reply_topic_, " ", {}, kReplyFilterClass);
  }
  service->publisher_ = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
  service->subscriber_ = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
  if (service->request_topic_ == nullptr || service->reply_topic_ == nullptr ||
      service->filtered_reply_topic_ == nullptr || service->publisher_ == nullptr ||
      service->subscriber_ == nullptr) {
    return nullptr;  // the destructor removes what was made
  }
  return service;
}

// Users go before what they use: a topic cannot be deleted while a reader, writer or filtered
// topic refers to it, nor a publisher or subscriber while it still has endpoints. That is why
// requesters and repliers must be gone by now.
Service::~Service() {
  if (subscriber_ != nullptr) participant_->delete_subscriber(subscriber_);
  if (publisher_ != nullptr) participant_->delete_publisher(publisher_);
  if (filtered_reply_topic_ != nullptr) {
    participant_->delete_contentfilteredtopic(filtered_reply_topic_);
  }
  if (reply_topic_ != nullptr) participant_->delete_topic(reply_topic_);
  if (request_topic_ != nullptr) participant_->delete_topic(request_topic_);
}

std::unique_ptr<Requester> Service::create_requester(const RequesterQos& qos) {
  std::unique_ptr<Requester> requester(new Requester(publisher_, subscriber_));
  requester->request_writer_ = publisher_->create_datawriter(request_topic_, qos.writer_qos);
  // Reading through the filtered topic is what ties the filter to this reader; on the plain reply
  // topic it would also be sent the replies to other participants.
  requester->reply_reader_ = subscriber_->create_datareader(filtered_reply_topic_, qos.reader_qos);
  if (requester->request_writer_ == nullptr || requester->reply_reader_ == nullptr) return nullptr;
  return requester;
}

std::unique_ptr<Replier> Service::create_replier(const ReplierQos& qos,
                                                 std::chrono::milliseconds reader_match_wait) {
  std::unique_ptr<Replier> replier(new Replier(publisher_, subscriber_, reader_match_wait));
  replier->request_reader_ = subscriber_->create_datareader(request_topic_, qos.reader_qos);
  // The listener is passed at creation so that no match goes unseen: send_reply would wait out its
  // full time for a reader missing from the set. The mask limits the listener to match events.
  replier->reply_writer_ = publisher_->create_datawriter(
      reply_topic_, qos.writer_qos, &replier->matched_readers_,
      dds::StatusMask::publication_matched());
  if (replier->request_reader_ == nullptr || replier->reply_writer_ == nullptr) return nullptr;
  return replier;
}

}  // namespace rpc
