// Transports of the request/reply participants, from whatever the default participant QoS
// names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

#include "rpc/task_qos.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace transport = eprosima::fastdds::rtps;

// Checks which transports rpc::task_participant_qos names for given defaults of the participant
// factory. Each case writes its transports into the factory's default QoS, builds the task QoS
// from it and turns the resulting descriptors into short names through Kind. Shared memory must go
// when UDPv4 is available, either built in or named, and stay when it is the only one.
std::string Kind(const std::shared_ptr<transport::TransportDescriptorInterface>& d) {
  if (dynamic_cast<const transport::SharedMemTransportDescriptor*>(d.get())) return "shm";
  if (dynamic_cast<const transport::UDPv4TransportDescriptor*>(d.get())) return "udp";
  return "other";
}

struct Case {
  const char* what;
  bool builtin;
  std::vector<std::string> user;
  std::vector<std::string> expected;
};

TEST(TaskParticipantQos, SharedMemoryIsLeftOutWhenAnotherTransportRemains) {
  const Case cases[] = {
      {"built-in transports", true, {}, {"udp"}},
      {"shared memory and UDPv4 named", false, {"shm", "udp"}, {"udp"}},
      {"built-in beside a named shared memory", true, {"shm"}, {"udp"}},
      {"shared memory alone", false, {"shm"}, {"shm"}},
      {"UDPv4 alone", false, {"udp"}, {"udp"}},
  };
  auto* factory = fdds::DomainParticipantFactory::get_instance();
  factory->load_profiles();
  fdds::DomainParticipantQos saved;
  // The factory is one object for the whole process, so its defaults are saved here, after the
  // profiles are loaded, and put back after the loop.
  factory->get_default_participant_qos(saved);
  for (const Case& c : cases) {
    // Each case starts from the saved QoS, so no transport carries over from the case before.
    fdds::DomainParticipantQos qos = saved;
    qos.transport().use_builtin_transports = c.builtin;
    qos.transport().user_transports.clear();
    for (const std::string& kind : c.user) {
      if (kind == "shm") {
        qos.transport().user_transports.push_back(
            std::make_shared<transport::SharedMemTransportDescriptor>());
      } else {
        qos.transport().user_transports.push_back(
            std::make_shared<transport::UDPv4TransportDescriptor>());
      }
    }
    ASSERT_EQ(factory->set_default_participant_qos(qos), ReturnCode_t::RETCODE_OK) << c.what;

    const fdds::DomainParticipantQos made = rpc::task_participant_qos("name");
    std::vector<std::string> kinds;
    for (const auto& d : made.transport().user_transports) kinds.push_back(Kind(d));
    // Built-in transports would bring shared memory back beside the named ones, so the flag must
    // be off even where the case set it.
    EXPECT_FALSE(made.transport().use_builtin_transports) << c.what;
    // Compares count and order too: a built-in UDPv4 beside a named "shm" must give exactly one
    // "udp".
    EXPECT_EQ(kinds, c.expected) << c.what;
  }
  factory->set_default_participant_qos(saved);
}

}  // namespace
