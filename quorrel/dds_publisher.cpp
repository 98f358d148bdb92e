/*
 * Sends messages of one type on one DDS topic and follows how many readers are matched. init
 * builds the chain in order (shared participant, topic, publisher, writer) and raises the
 * initialized flag last; publish refuses to work until that flag is set. The base destructor takes
 * the chain down in reverse, complete or not. QoS comes from XML profiles, with the library
 * defaults as fallback.
 */
#include "dds_publisher.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastrtps/types/TypesBase.h>

#include "audio_msgPubSubTypes.h"
#include "common_msgPubSubTypes.h"
#include "dds_log.hpp"
#include "dds_participant.hpp"
#include "dds_topic.hpp"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// These names must match profiles in the loaded XML file; a name that is not found costs a warning
// and gives default QoS.
constexpr const char* kPublisherProfile = "morvik_common_publisher_profile";
constexpr const char* kTopicProfile = "morvik_common_topic_profile";
constexpr const char* kWriterProfile = "morvik_common_data_writer_profile";

}  // namespace

void DdsPublisherListener::on_publication_matched(DataWriter* writer,
                                                  const PublicationMatchedStatus& info) {
  try {
    // The count is logged before it is stored, so the line shows old and new values: the first
    // reader to match gives 0 -> 1.
    if (info.current_count_change == 1) {
      QLOG_INFO("DDS Publisher matched with subscriber, %d -> %d", matched_count.load(),
                info.current_count);
      matched_count.store(info.current_count);
      eprosima::fastdds::dds::builtin::SubscriptionBuiltinTopicData data;
      ReturnCode_t rc = writer->get_matched_subscription_data(data, info.last_subscription_handle);
      if (rc != ReturnCode_t::RETCODE_OK) {
        QLOG_WARN("Failed to get matched subscription data, return code: %d",
                  static_cast<int>(rc()));
      }
    } else if (info.current_count_change == -1) {
      QLOG_INFO("DDS Publisher unmatched with subscriber, %d -> %d", matched_count.load(),
                info.current_count);
      matched_count.store(info.current_count);
    } else {
      QLOG_INFO("DDS Publisher current matched subscribers: %d, current count change: %d",
                info.current_count, info.current_count_change);
    }
  } catch (...) {
    // Nothing may reach the DDS layer's thread; the count is already stored.
  }
}

DdsPublisher::DdsPublisher(const std::string& topic_name, uint32_t domain_id)
    : topic_name(topic_name), domain_id(domain_id) {
  QLOG_INFO("Creating DDS Publisher base for topic: %s, domain_id: %u", this->topic_name.c_str(),
            domain_id);
}

// Each guard lets a partly built chain pass: if init stopped at creating the publisher, only the
// topic and the participant reference are given back. The listener is a member of this base class,
// so it still exists while the writer that calls it is deleted.
DdsPublisher::~DdsPublisher() {
  QLOG_INFO("Destroying DDS Publisher for topic: %s", topic_name.c_str());
  if (writer != nullptr && publisher != nullptr) {
    (void)publisher->delete_datawriter(writer);
    writer = nullptr;
  }
  if (publisher != nullptr && participant != nullptr) {
    (void)participant->delete_publisher(publisher);
    publisher = nullptr;
  }
  if (topic != nullptr && participant != nullptr) {
    release_topic(participant, topic, topic_name);
    topic = nullptr;
  }
  if (participant != nullptr) {
    // Must come last: it may delete the participant, which the steps above still use.
    remove_reference(domain_id);
    participant = nullptr;
  }
  QLOG_INFO("DDS Publisher destroyed successfully");
}

PublisherQos DdsPublisher::create_publisher_qos() const {
  PublisherQos qos = PUBLISHER_QOS_DEFAULT;
  if (participant == nullptr) return qos;
  if (participant->get_publisher_qos_from_profile(kPublisherProfile, qos) !=
      ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load publisher QoS from profile, using default QoS");
    // A fresh default is returned rather than qos, which was handed to the failed lookup to fill.
    return PUBLISHER_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded publisher QoS from profile: %s", kPublisherProfile);
  return qos;
}

TopicQos DdsPublisher::create_topic_qos() const {
  TopicQos qos = TOPIC_QOS_DEFAULT;
  if (participant == nullptr) return qos;
  if (participant->get_topic_qos_from_profile(kTopicProfile, qos) != ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load topic QoS from profile, using default QoS");
    return TOPIC_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded topic QoS from profile: %s", kTopicProfile);
  return qos;
}

DataWriterQos DdsPublisher::create_writer_qos() const {
  DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
  // Writer profiles are read through the publisher, so it has to exist first; without it the
  // defaults come back with no warning.
  if (publisher == nullptr) return qos;
  if (publisher->get_datawriter_qos_from_profile(kWriterProfile, qos) !=
      ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load datawriter QoS from profile, using default QoS");
    return DATAWRITER_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded datawriter QoS from profile: %s", kWriterProfile);
  return qos;
}

template <typename T, typename PubSubType>
DdsPublisherImpl<T, PubSubType>::DdsPublisherImpl(const std::string& topic_name,
                                                  uint32_t domain_id)
    : DdsPublisher(topic_name, domain_id), topic_type(new PubSubType()) {
  QLOG_INFO("Creating DDS PublisherImpl for topic: %s, domain_id: %u", this->topic_name.c_str(),
            domain_id);
}

template <typename T, typename PubSubType>
DdsPublisherImpl<T, PubSubType>::~DdsPublisherImpl() {
  // The participant keeps its own registration of the type.
  topic_type.reset();
}

// A failed attempt keeps what it made; a later one goes on from there, so the object never
// holds more than one participant reference or one entity of a kind.
template <typename T, typename PubSubType>
bool DdsPublisherImpl<T, PubSubType>::init() {
  // Pairs with the release store at the end of init: a thread that reads true also sees the writer
  // and the other pointers set before it.
  if (initialized.load(std::memory_order_acquire)) {
    QLOG_WARN("DDS Publisher already initialized");
    return true;
  }
  if (participant == nullptr) {
    participant = get_participant(domain_id);
    if (participant == nullptr) {
      QLOG_ERROR("Failed to get shared DDS DomainParticipant");
      return false;
    }
  }
  QLOG_INFO("Using shared DDS DomainParticipant");

  // Runs again on a retry, where a topic kept from before is left alone. The QoS is passed as a
  // function, so the profile is read only if a topic has to be made.
  if (!register_type_and_topic(participant, topic_type, topic_name, topic,
                               [this] { return create_topic_qos(); }, QLOG_ORIGIN)) {
    return false;
  }

  if (publisher == nullptr) {
    publisher = participant->create_publisher(create_publisher_qos(), nullptr, StatusMask::all());
    if (publisher == nullptr) {
      QLOG_ERROR("Failed to create DDS Publisher");
      return false;
    }
  }
  QLOG_INFO("DDS Publisher created successfully");

  // The listener can be called from here on, before initialized is set and init has returned.
  writer = publisher->create_datawriter(topic, create_writer_qos(), &listener, StatusMask::all());
  if (writer == nullptr) {
    QLOG_ERROR("Failed to create DDS DataWriter");
    return false;
  }
  QLOG_INFO("DDS DataWriter created successfully");

  initialized.store(true, std::memory_order_release);
  QLOG_INFO("DDS Publisher initialization complete for topic: %s", topic_name.c_str());
  return true;
}

template <typename T, typename PubSubType>
bool DdsPublisherImpl<T, PubSubType>::publish(const T& sample) {
  if (!initialized.load(std::memory_order_acquire)) {
    QLOG_ERROR("DDS Publisher not initialized, cannot publish");
    return false;
  }
  // The writer only reads the sample.
  void* data = const_cast<T*>(&sample);
  // HANDLE_NIL leaves it to the writer to find the sample's instance. OK means the writer accepted
  // the sample, not that a subscriber has received it.
  ReturnCode_t rc = writer->write(data, HANDLE_NIL);
  if (rc == ReturnCode_t::RETCODE_OK) return true;
  // The provider returns a function and the second pair of parentheses runs it; the size is worked
  // out only for this error line.
  const size_t serialized_size = topic_type.get_serialized_size_provider(data)();
  QLOG_ERROR(
      "Failed to write message to DDS topic: %s, return_code: %d, serialized_size: %zu, "
      "matched_subscribers: %d",
      topic_name.c_str(), static_cast<int>(rc()), serialized_size, listener.get_matched_count());
  return false;
}

// The template bodies exist only in this source file, so other files can link just these two; a
// new message type needs its own line here.
template class DdsPublisherImpl<common_msgs::CommonMsg, common_msgs::CommonMsgPubSubType>;
template class DdsPublisherImpl<audio_msgs::AudioMsg, audio_msgs::AudioMsgPubSubType>;
