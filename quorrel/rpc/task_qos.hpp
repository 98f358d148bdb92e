// Participant and endpoint QoS shared by the library's request/reply clients and services, so
// that a client and a service of one name match.
#pragma once

#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include "rpc/service.hpp"

namespace rpc {

// The factory's default participant QoS (the default XML profile when one is loaded) with
// simple endpoint discovery on and static endpoint discovery off, and without shared memory
// when another transport remains (the built-in transports then give UDPv4 alone); named when
// name is not empty (cut to 255 characters).
dds::DomainParticipantQos task_participant_qos(const std::string& name);

// Request writer and reply reader: TRANSIENT_LOCAL, RELIABLE, KEEP_LAST 50; the writer with
// MANUAL_BY_TOPIC liveliness, lease 0 s, announcements every 1 s.
RequesterQos task_requester_qos();

// Reply writer and request reader, with the same values.
ReplierQos task_replier_qos();

}  // namespace rpc
