// A small request/reply layer over plain DDS topics, because Fast DDS 2.9 has none. It keeps
// the wire of the Fast DDS 3.2 request/reply layer so that a 3.2 requester or replier matches
// and answers ours:
// - a service "S" of service type "T" uses the topics "S_Request" and "S_Reply" with the types
//   registered as "T_Request" and "T_Reply" (the library names the type after the service);
// - a requester writes each request with a related sample identity that carries its request
//   writer's GUID and an unknown sequence number;
// - a replier answers with the related sample identity set to the request's own identity
//   (see Replier::send_reply), so the requester can tell which request a reply answers;
// - a requester reads the replies through the content filtered topic "S_ReplyFiltered", whose
//   filter "REQUEST_REPLY_CONTENT_FILTER" keeps only replies whose related writer GUID carries
//   the requester's participant GUID prefix; a replier applies it before sending (see
//   rpc/reply_filter.hpp);
// - a replier can see a request before its reply writer has matched that requester's reply
//   reader, so it waits briefly for that match before answering, as 3.2 does.
// The endpoints' QoS are the caller's. Payloads are XCDR1 plain CDR (Fast CDR 1).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

namespace rpc {

namespace dds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

class Requester;
class Replier;

// Sample information of a request or reply; its sample identities address the reply.
using RequestInfo = dds::SampleInfo;

// The request and reply types of one service type.
struct ServiceTypeSupport {
  dds::TypeSupport request;
  dds::TypeSupport reply;
};

// Registers both types in the participant as "<service_type_name>_Request" and "_Reply".
ReturnCode_t register_service_type(dds::DomainParticipant* participant,
                                        const ServiceTypeSupport& types,
                                        const std::string& service_type_name);

struct RequesterQos {
  dds::DataWriterQos writer_qos;
  dds::DataReaderQos reader_qos;
};

struct ReplierQos {
  dds::DataWriterQos writer_qos;
  dds::DataReaderQos reader_qos;
};

// One named service in one participant: its two topics, a publisher and a subscriber.
// Requesters and repliers made from it must be destroyed before it.
class Service {
 public:
  // Null when the service type is not registered or an entity cannot be made.
  static std::unique_ptr<Service> create(dds::DomainParticipant* participant,
                                         const std::string& service_name,
                                         const std::string& service_type_name);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& service_name() const { return service_name_; }

  // Null when an endpoint cannot be made. A replier waits up to reader_match_wait for a
  // requester's reply reader before answering it.
  std::unique_ptr<Requester> create_requester(const RequesterQos& qos);
  std::unique_ptr<Replier> create_replier(const ReplierQos& qos,
                                          std::chrono::milliseconds reader_match_wait);

 private:
  Service(dds::DomainParticipant* participant, std::string service_name);

  dds::DomainParticipant* participant_;
  std::string service_name_;
  dds::Topic* request_topic_ = nullptr;
  dds::Topic* reply_topic_ = nullptr;
  dds::ContentFilteredTopic* filtered_reply_topic_ = nullptr;
  dds::Publisher* publisher_ = nullptr;
  dds::Subscriber* subscriber_ = nullptr;
};

}  // namespace rpc
