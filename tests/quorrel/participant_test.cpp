// The shared participant of the publishers and subscribers, made from the QoS profile file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "dds_participant.hpp"

namespace {

namespace transport = eprosima::fastdds::rtps;

constexpr uint32_t kDomain = 186;

// The sample profile names shared memory and UDPv4 on 127.0.0.1: the participant keeps that UDPv4
// alone, so that a subscriber process that crashes and restarts is reached again.
TEST(SharedParticipant, KeepsTheProfileTransportsButSharedMemory) {
  eprosima::fastdds::dds::DomainParticipant* participant = get_participant(kDomain);
  ASSERT_NE(participant, nullptr);
  const auto transports = participant->get_qos().transport();
  remove_reference(kDomain);

  EXPECT_FALSE(transports.use_builtin_transports);
  ASSERT_EQ(transports.user_transports.size(), 1u);
  const auto* udp =
      dynamic_cast<const transport::UDPv4TransportDescriptor*>(transports.user_transports[0].get());
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->interfaceWhiteList, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
