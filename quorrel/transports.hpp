// Transports of the library's participants, publish/subscribe and request/reply alike.
#pragma once

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

// Leaves shared memory out of the transports qos names when another one remains (the built-in
// transports then give UDPv4 alone); shared memory named alone is kept.
void leave_out_shared_memory(eprosima::fastdds::dds::DomainParticipantQos& qos);
