/*
 * Prepares what an endpoint needs on a participant before its reader or writer can be made, and
 * undoes it afterwards. Registration comes first, because a topic is created by the name of a
 * registered type; then an existing topic is shared or a new one made. No users are counted here:
 * the participant itself refuses to delete a topic still in use.
 */
#include "dds_topic.hpp"

#include <fastrtps/types/TypesBase.h>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

bool register_type_and_topic(DomainParticipant* participant, const TypeSupport& type,
                             const std::string& topic_name, Topic*& topic,
                             const std::function<TopicQos()>& topic_qos,
                             const LogOrigin& origin) {
  const std::string type_name = type.get_type_name();
  ReturnCode_t rc = type.register_type(participant);
  if (rc != ReturnCode_t::RETCODE_OK && rc != ReturnCode_t::RETCODE_PRECONDITION_NOT_MET) {
    QLOG_FOR(kLogError, origin, "Failed to register DDS Type: %s", type_name.c_str());
    return false;
  }
  QLOG_FOR(kLogInfo, origin, "DDS Type registered success: %s", type_name.c_str());

  // Held from an earlier attempt of the same caller, so it is neither looked up nor made again.
  if (topic != nullptr) return true;
  TopicDescription* description = participant->lookup_topicdescription(topic_name);
  if (description != nullptr) {
    // The lookup can also return a content-filtered topic, which is a TopicDescription but not a
    // Topic.
    auto* found = dynamic_cast<Topic*>(description);
    if (found == nullptr) {
      QLOG_FOR(kLogError, origin, "Found TopicDescription but cannot cast to Topic: %s",
               topic_name.c_str());
      return false;
    }
    if (found->get_type_name() != type_name) {
      QLOG_FOR(kLogError, origin, "DDS Topic %s has type %s, not %s", topic_name.c_str(),
               found->get_type_name().c_str(), type_name.c_str());
      return false;
    }
    topic = found;
    QLOG_FOR(kLogInfo, origin, "DDS Topic found (reusing existing): %s", topic_name.c_str());
    return true;
  }
  // topic_qos() is called only on this path; a reused topic keeps the QoS it already has.
  Topic* created =
      participant->create_topic(topic_name, type_name, topic_qos(), nullptr, StatusMask::all());
  if (created == nullptr) {
    QLOG_FOR(kLogError, origin, "Failed to create DDS Topic: %s", topic_name.c_str());
    return false;
  }
  topic = created;
  QLOG_FOR(kLogInfo, origin, "DDS Topic created: %s", topic_name.c_str());
  return true;
}

void release_topic(DomainParticipant* participant, Topic* topic, const std::string& topic_name) {
  // Compares pointers only and does not read through topic, which may already be deleted.
  if (participant->lookup_topicdescription(topic_name) == topic) {
    (void)participant->delete_topic(topic);
  }
}
