// The reply filter of a requester: a reply passes only to the participant whose request writer
// it answers. Requesters read the replies through it, so a replier that knows the filter (ours,
// or Fast DDS 3.2's under the same class name) sends each reply to its requester alone instead
// of to every requester of the service.
#pragma once

#include <fastdds/dds/domain/DomainParticipant.hpp>

namespace rpc {

inline constexpr const char* kReplyFilterClass = "REQUEST_REPLY_CONTENT_FILTER";

// Registers the filter in the participant unless it is there already.
eprosima::fastrtps::types::ReturnCode_t register_reply_filter(
    eprosima::fastdds::dds::DomainParticipant* participant);

}  // namespace rpc
