// The topic steps every publisher and subscriber shares on the domain's participant: its type
// registered, its topic found or made, and that topic released again.
#pragma once

#include <functional>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds_log.hpp"

// Registers `type` with `participant` (a type already registered there counts as done) and,
// while `topic` is null, sets it to the participant's topic named `topic_name`, or to a new
// one made with `topic_qos()` when there is none. A found topic of another type is refused,
// since the endpoint would encode or decode its samples with the wrong type. Each step logs
// as `origin`. False on a failed step; `topic` then stays as it was.
bool register_type_and_topic(eprosima::fastdds::dds::DomainParticipant* participant,
                             const eprosima::fastdds::dds::TypeSupport& type,
                             const std::string& topic_name,
                             eprosima::fastdds::dds::Topic*& topic,
                             const std::function<eprosima::fastdds::dds::TopicQos()>& topic_qos,
                             const LogOrigin& origin);

// Deletes `topic` only while it is still the one registered under `topic_name`: another
// endpoint may have deleted a topic found there when it was its last user. A topic still in
// use is refused and stays for its last user.
void release_topic(eprosima::fastdds::dds::DomainParticipant* participant,
                   eprosima::fastdds::dds::Topic* topic, const std::string& topic_name);
