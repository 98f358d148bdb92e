// One shared domain participant per DDS domain for the publishers and subscribers of this
// process, made from the XML QoS profile file (without shared memory when another transport
// remains, as for request/reply) and counted by its endpoints.
#pragma once

#include <cstdint>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

// Fixed path of the QoS profile file and the participant profile every endpoint needs.
extern const char* const qos_profiles_file;
extern const char* const participant_profile_name;

// Every participant of the library, shared or of a request/reply endpoint, is made here, so
// that the process-wide settings below are in place before it exists.
eprosima::fastdds::dds::DomainParticipant* create_domain_participant(
    uint32_t domain_id, const eprosima::fastdds::dds::DomainParticipantQos& qos);

// The domain's participant, made on first use; each non-null result is one reference that its
// holder returns with remove_reference. Null when the file or the profile is missing or the
// participant cannot be made.
eprosima::fastdds::dds::DomainParticipant* get_participant(uint32_t domain_id);

// Returns one reference; the last one deletes the participant.
void remove_reference(uint32_t domain_id);

// Loads the profile file once per process (a failed load is tried again next time).
bool load_xml_profiles();
bool configure_participant_qos_from_profile(eprosima::fastdds::dds::DomainParticipantQos& qos,
                                            const std::string& profile_name);
