// A publisher of one message type on one topic of one domain, on the shared participant.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

// Follows how many subscribers the writer is matched with.
class DdsPublisherListener : public eprosima::fastdds::dds::DataWriterListener {
 public:
  void on_publication_matched(
      eprosima::fastdds::dds::DataWriter* writer,
      const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;
  int32_t get_matched_count() const { return matched_count.load(); }

 private:
  // Atomic because the DDS thread writes it while publish may read it on another thread.
  std::atomic<int32_t> matched_count{0};
};

// Holds everything that does not depend on the message type. It cannot be copied, since a copy
// would delete the same entities and return the same participant reference a second time.
class DdsPublisher {
 public:
  DdsPublisher(const std::string& topic_name, uint32_t domain_id);
  virtual ~DdsPublisher();
  DdsPublisher(const DdsPublisher&) = delete;
  DdsPublisher& operator=(const DdsPublisher&) = delete;

  // Returns false when a step fails and may then be called again; returns true at once when
  // already done.
  virtual bool init() = 0;

 protected:
  eprosima::fastdds::dds::PublisherQos create_publisher_qos() const;
  eprosima::fastdds::dds::TopicQos create_topic_qos() const;
  eprosima::fastdds::dds::DataWriterQos create_writer_qos() const;

  std::string topic_name;
  uint32_t domain_id;
  // Null until init sets them. The participant stands for one counted reference from
  // get_participant; the topic may be shared with other endpoints.
  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
  eprosima::fastdds::dds::Publisher* publisher = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataWriter* writer = nullptr;
  DdsPublisherListener listener;
  // Set only after the writer exists; publish relies on it instead of testing the pointers.
  std::atomic<bool> initialized{false};
};

// T: the message type; PubSubType: its type support (CommonMsg/CommonMsgPubSubType,
// AudioMsg/AudioMsgPubSubType).
template <typename T, typename PubSubType>
class DdsPublisherImpl : public DdsPublisher {
 public:
  DdsPublisherImpl(const std::string& topic_name, uint32_t domain_id);
  ~DdsPublisherImpl() override;

  bool init() override;
  bool publish(const T& sample);

 private:
  // Registered with the participant in init and asked for the serialized size when a write fails.
  eprosima::fastdds::dds::TypeSupport topic_type;
};
