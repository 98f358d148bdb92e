/*
 * Builds the QoS values for request/reply participants and their endpoints. Requesters and
 * repliers take their writer and reader settings from the same two helpers, so a change in a
 * helper reaches both ends of a call. The participant QoS starts from the factory's default and is
 * then adjusted.
 */
#include "rpc/task_qos.hpp"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "transports.hpp"

namespace rpc {

namespace {

constexpr int32_t kHistoryDepth = 50;
constexpr std::size_t kMaxParticipantName = 255;

dds::DataWriterQos writer_qos() {
  dds::DataWriterQos qos = dds::DATAWRITER_QOS_DEFAULT;
  // Works together with the same kind in reader_qos: a reader that asks for transient local
  // doesn't match a writer that offers only volatile.
  qos.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
  qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = kHistoryDepth;
  qos.liveliness().kind = dds::MANUAL_BY_TOPIC_LIVELINESS_QOS;
  qos.liveliness().lease_duration = eprosima::fastrtps::Duration_t(0, 0);
  qos.liveliness().announcement_period = eprosima::fastrtps::Duration_t(1, 0);
  return qos;
}

dds::DataReaderQos reader_qos() {
  dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
  qos.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
  qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = kHistoryDepth;
  return qos;
}

}  // namespace

dds::DomainParticipantQos task_participant_qos(const std::string& name) {
  auto* factory = dds::DomainParticipantFactory::get_instance();
  factory->load_profiles();  // the default profile decides the transports
  dds::DomainParticipantQos qos;
  // Fills the whole of qos, so the discovery, transport and name settings have to come after it.
  factory->get_default_participant_qos(qos);
  auto& discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.use_STATIC_EndpointDiscoveryProtocol = false;
  leave_out_shared_memory(qos);
  // A name of 300 characters keeps its first 255, one of 10 stays as it is.
  if (!name.empty()) qos.name(name.substr(0, kMaxParticipantName));
  return qos;
}

RequesterQos task_requester_qos() { return {writer_qos(), reader_qos()}; }

ReplierQos task_replier_qos() { return {writer_qos(), reader_qos()}; }

}  // namespace rpc
