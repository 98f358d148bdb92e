#include "rpc/task_qos.hpp"

#include <algorithm>
#include <memory>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

namespace rpc {

namespace {

constexpr int32_t kHistoryDepth = 50;
constexpr std::size_t kMaxParticipantName = 255;

dds::DataWriterQos writer_qos() {
  dds::DataWriterQos qos = dds::DATAWRITER_QOS_DEFAULT;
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

// Fast DDS 2.9 can lose a peer over shared memory for good when the peer's process is killed
// while its receive thread is busy (a service handling a request in its listener): the peer's
// next instance removes the dead port and makes its own under the same name, but the writer
// keeps the removed one, whose health check only looks at waiting listeners, and fills it from
// then on. Between two processes that both have shared memory no other locator is tried. The
// peers of a request/reply service are other programs that crash and restart, so its
// participants keep to the other transports the profile names.
void leave_out_shared_memory(dds::DomainParticipantQos& qos) {
  namespace transport = eprosima::fastdds::rtps;
  auto& settings = qos.transport();
  const auto is_shared_memory = [](const auto& descriptor) {
    return dynamic_cast<const transport::SharedMemTransportDescriptor*>(descriptor.get()) !=
           nullptr;
  };
  if (settings.use_builtin_transports) {
    // The built-in transports are shared memory and UDPv4.
    settings.use_builtin_transports = false;
    std::erase_if(settings.user_transports, is_shared_memory);
    settings.user_transports.push_back(std::make_shared<transport::UDPv4TransportDescriptor>());
  } else if (!std::all_of(settings.user_transports.begin(), settings.user_transports.end(),
                          is_shared_memory)) {
    std::erase_if(settings.user_transports, is_shared_memory);
  }
}

}  // namespace

dds::DomainParticipantQos task_participant_qos(const std::string& name) {
  auto* factory = dds::DomainParticipantFactory::get_instance();
  factory->load_profiles();  // the default profile decides the transports
  dds::DomainParticipantQos qos;
  factory->get_default_participant_qos(qos);
  auto& discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.use_STATIC_EndpointDiscoveryProtocol = false;
  leave_out_shared_memory(qos);
  if (!name.empty()) qos.name(name.substr(0, kMaxParticipantName));
  return qos;
}

RequesterQos task_requester_qos() { return {writer_qos(), reader_qos()}; }

ReplierQos task_replier_qos() { return {writer_qos(), reader_qos()}; }

}  // namespace rpc
