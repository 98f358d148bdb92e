/*
 * Receives messages of one type from one DDS topic and passes each to an observer. init builds
 * participant, topic, subscriber and reader in that order; once the reader exists, the DDS layer
 * calls the listener, which empties the reader's cache and forwards the samples that hold data.
 * The observer can be swapped while this runs, because the listener fetches the current one for
 * each sample. Teardown goes in reverse order, started by the derived destructor.
 */
#include "dds_subscriber.hpp"

#include <exception>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastrtps/types/TypesBase.h>

#include "audio_msgPubSubTypes.h"
#include "common_msgPubSubTypes.h"
#include "dds_log.hpp"
#include "dds_participant.hpp"
#include "dds_topic.hpp"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

constexpr const char* kSubscriberProfile = "morvik_common_subscriber_profile";
// The publisher side uses the same topic profile, so a shared topic gets the same settings
// whichever endpoint makes it first.
constexpr const char* kTopicProfile = "morvik_common_topic_profile";
constexpr const char* kReaderProfile = "morvik_common_data_reader_profile";

}  // namespace

// One notification may stand for several samples (repairs, late joiners): everything waiting
// is taken, or samples would stay in the cache until the next notification.
template <typename T>
void DdsSubscriberListener<T>::on_data_available(DataReader* reader) {
  try {
    for (;;) {
      // Made anew each round, so no field of one message carries over into the next.
      T sample;
      SampleInfo info;
      // Taking removes the sample from the cache. Any code but OK ends the loop, normally the one
      // for an empty cache.
      if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) return;
      // Without valid data the sample only reports a change of state, such as a disposed instance,
      // and its fields must not be used.
      if (!info.valid_data) continue;
      ++received_count;
      // The local copy of the pointer keeps an owned observer alive through the call even if
      // set_observer replaces it meanwhile; the new one gets the next sample.
      std::shared_ptr<DdsSubscriberObserver<T>> o = current_observer();
      // Samples that arrive with no observer set are counted and dropped, not kept for a later
      // one.
      if (!o) {
        QLOG_INFO("DDS Message received [%d]", received_count);
        continue;
      }
      // The inner try confines a failure to its sample: with three waiting and the second one
      // throwing, the third is still delivered.
      try {
        o->on_message_received(sample);
      } catch (const std::exception& e) {
        QLOG_ERROR("Failed to deliver DDS message: %s", e.what());
      } catch (...) {
        QLOG_ERROR("Failed to deliver DDS message");
      }
    }
  } catch (...) {
    // Nothing may reach the DDS layer's thread; what is left is taken at the next notice.
  }
}

template <typename T>
void DdsSubscriberListener<T>::on_subscription_matched(DataReader* reader,
                                                       const SubscriptionMatchedStatus& info) {
  try {
    if (info.current_count_change == 1) {
      QLOG_INFO("DDS Subscriber matched with publisher, %d -> %d", matched_count.load(),
                info.current_count);
      matched_count.store(info.current_count);
      eprosima::fastdds::dds::builtin::PublicationBuiltinTopicData data;
      ReturnCode_t rc = reader->get_matched_publication_data(data, info.last_publication_handle);
      if (rc != ReturnCode_t::RETCODE_OK) {
        QLOG_WARN("Failed to get matched publication data, return code: %d",
                  static_cast<int>(rc()));
      }
    } else if (info.current_count_change == -1) {
      QLOG_INFO("DDS Subscriber unmatched with publisher, %d -> %d", matched_count.load(),
                info.current_count);
      matched_count.store(info.current_count);
    } else {
      QLOG_INFO("DDS Subscriber current matched publishers: %d, current count change: %d",
                info.current_count, info.current_count_change);
    }
  } catch (...) {
    // Nothing may reach the DDS layer's thread; the count is already stored.
  }
}

DdsSubscriber::DdsSubscriber(const std::string& topic_name, uint32_t domain_id)
    : topic_name(topic_name), domain_id(domain_id) {
  QLOG_INFO("Creating DDS Subscriber base for topic: %s, domain_id: %u",
            this->topic_name.c_str(), domain_id);
}

DdsSubscriber::~DdsSubscriber() = default;

// A derived class must call this from its own destructor, as the base destructor deletes no DDS
// entity. Pointers are cleared on the way, so a second call finds nothing to delete, and a
// half-finished init is undone as far as it got. The log lines carry the destructor's name.
void DdsSubscriber::teardown() {
  constexpr const char* kDestructor = "~DdsSubscriber";
  QLOG_AS(kLogInfo, kDestructor, "Destroying DDS Subscriber for topic: %s", topic_name.c_str());
  if (reader != nullptr && subscriber != nullptr) {
    // Returns once no listener call of this reader runs any more.
    (void)subscriber->delete_datareader(reader);
    reader = nullptr;
  }
  if (subscriber != nullptr && participant != nullptr) {
    (void)participant->delete_subscriber(subscriber);
    subscriber = nullptr;
  }
  if (topic != nullptr && participant != nullptr) {
    release_topic(participant, topic, topic_name);
    topic = nullptr;
  }
  if (participant != nullptr) {
    remove_reference(domain_id);
    participant = nullptr;
  }
  QLOG_AS(kLogInfo, kDestructor, "DDS Subscriber destroyed successfully");
}

SubscriberQos DdsSubscriber::create_subscriber_qos() const {
  SubscriberQos qos = SUBSCRIBER_QOS_DEFAULT;
  if (participant == nullptr) return qos;
  if (participant->get_subscriber_qos_from_profile(kSubscriberProfile, qos) !=
      ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load subscriber QoS from profile, using default QoS");
    return SUBSCRIBER_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded subscriber QoS from profile: %s", kSubscriberProfile);
  return qos;
}

TopicQos DdsSubscriber::create_topic_qos() const {
  TopicQos qos = TOPIC_QOS_DEFAULT;
  if (participant == nullptr) return qos;
  if (participant->get_topic_qos_from_profile(kTopicProfile, qos) != ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load topic QoS from profile, using default QoS");
    return TOPIC_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded topic QoS from profile: %s", kTopicProfile);
  return qos;
}

DataReaderQos DdsSubscriber::create_reader_qos() const {
  DataReaderQos qos = DATAREADER_QOS_DEFAULT;
  // Reader profiles are read through the subscriber, which init therefore creates first.
  if (subscriber == nullptr) return qos;
  if (subscriber->get_datareader_qos_from_profile(kReaderProfile, qos) !=
      ReturnCode_t::RETCODE_OK) {
    QLOG_WARN("Failed to load datareader QoS from profile, using default QoS");
    return DATAREADER_QOS_DEFAULT;
  }
  QLOG_INFO("Successfully loaded datareader QoS from profile: %s", kReaderProfile);
  return qos;
}

template <typename T, typename PubSubType>
DdsSubscriberImpl<T, PubSubType>::DdsSubscriberImpl(
    const std::string& topic_name, std::shared_ptr<DdsSubscriberObserver<T>> observer,
    uint32_t domain_id)
    : DdsSubscriber(topic_name, domain_id), topic_type(new PubSubType()) {
  QLOG_INFO("Creating DDS SubscriberImpl for topic: %s, domain_id: %u", this->topic_name.c_str(),
            domain_id);
  // Set before any reader exists, so the first sample already finds its observer. A null observer
  // is accepted and can be replaced later.
  if (observer) set_observer(std::move(observer));
}

template <typename T, typename PubSubType>
DdsSubscriberImpl<T, PubSubType>::~DdsSubscriberImpl() {
  teardown();
}

// Can be used before or after init; null stops delivery while samples are still taken and counted.
template <typename T, typename PubSubType>
void DdsSubscriberImpl<T, PubSubType>::set_observer(
    std::shared_ptr<DdsSubscriberObserver<T>> observer) {
  listener.set_observer(std::move(observer));
}

// A failed attempt keeps what it made; a later one goes on from there, so the object never
// holds more than one participant reference or one entity of a kind.
template <typename T, typename PubSubType>
bool DdsSubscriberImpl<T, PubSubType>::init() {
  if (initialized.load(std::memory_order_acquire)) {
    QLOG_WARN("DDS Subscriber already initialized");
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

  // With the topic already held from an earlier try, only the registration is repeated.
  if (!register_type_and_topic(participant, topic_type, topic_name, topic,
                               [this] { return create_topic_qos(); }, QLOG_ORIGIN)) {
    return false;
  }

  if (subscriber == nullptr) {
    subscriber =
        participant->create_subscriber(create_subscriber_qos(), nullptr, StatusMask::all());
    if (subscriber == nullptr) {
      QLOG_ERROR("Failed to create DDS Subscriber");
      return false;
    }
  }
  QLOG_INFO("DDS Subscriber created successfully");

  // Created last: callbacks may start on the DDS thread before this call returns, so the listener
  // and its observer must be ready by now.
  reader = subscriber->create_datareader(topic, create_reader_qos(), &listener, StatusMask::all());
  if (reader == nullptr) {
    QLOG_ERROR("Failed to create DDS DataReader");
    return false;
  }
  QLOG_INFO("DDS DataReader created successfully");

  initialized.store(true, std::memory_order_release);
  QLOG_INFO("DDS Subscriber initialization complete for topic: %s", topic_name.c_str());
  return true;
}

// Only these instantiations can be linked from other files, since the bodies are here; a new
// message type needs a listener line and a subscriber line.
template class DdsSubscriberListener<common_msgs::CommonMsg>;
template class DdsSubscriberListener<audio_msgs::AudioMsg>;
template class DdsSubscriberImpl<common_msgs::CommonMsg, common_msgs::CommonMsgPubSubType>;
template class DdsSubscriberImpl<audio_msgs::AudioMsg, audio_msgs::AudioMsgPubSubType>;
