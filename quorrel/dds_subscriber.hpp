// A subscriber of one message type on one topic of one domain, on the shared participant,
// handing every sample to an observer on the DDS listener thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

// Receiver of one subscriber's samples; called on the DDS listener thread.
template <typename T>
class DdsSubscriberObserver {
 public:
  virtual ~DdsSubscriberObserver() = default;
  virtual void on_message_received(const T& sample) = 0;
};

template <typename T>
class DdsSubscriberListener : public eprosima::fastdds::dds::DataReaderListener {
 public:
  void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
  void on_subscription_matched(
      eprosima::fastdds::dds::DataReader* reader,
      const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;

  // The reference may share no ownership (the adapters hand in themselves). The old observer is
  // released after the lock, so its destructor never runs under it.
  void set_observer(std::shared_ptr<DdsSubscriberObserver<T>> o) {
    std::lock_guard lock(observer_mu);
    observer.swap(o);
  }
  int32_t get_matched_count() const { return matched_count.load(); }

 private:
  // A plain lock, not std::atomic<std::shared_ptr>: g++ 12's load releases its inner lock with
  // relaxed order, so a store on another thread races with the pointer read.
  std::shared_ptr<DdsSubscriberObserver<T>> current_observer() const {
    std::lock_guard lock(observer_mu);
    return observer;
  }

  mutable std::mutex observer_mu;
  std::shared_ptr<DdsSubscriberObserver<T>> observer;
  std::atomic<int32_t> matched_count{0};
  int32_t received_count = 0;  // listener thread only
};

class DdsSubscriber {
 public:
  DdsSubscriber(const std::string& topic_name, uint32_t domain_id);
  virtual ~DdsSubscriber();
  DdsSubscriber(const DdsSubscriber&) = delete;
  DdsSubscriber& operator=(const DdsSubscriber&) = delete;

  virtual bool init() = 0;
  virtual int32_t get_matched_count() const = 0;

 protected:
  eprosima::fastdds::dds::SubscriberQos create_subscriber_qos() const;
  eprosima::fastdds::dds::TopicQos create_topic_qos() const;
  eprosima::fastdds::dds::DataReaderQos create_reader_qos() const;
  // The teardown of the destructor, run by the derived destructor while the listener still
  // exists: the reader goes first, so no notification reaches a destroyed listener.
  void teardown();

  std::string topic_name;
  uint32_t domain_id;
  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
  eprosima::fastdds::dds::Subscriber* subscriber = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataReader* reader = nullptr;
  std::atomic<bool> initialized{false};
};

// T: the message type; PubSubType: its type support.
template <typename T, typename PubSubType>
class DdsSubscriberImpl : public DdsSubscriber {
 public:
  DdsSubscriberImpl(const std::string& topic_name,
                    std::shared_ptr<DdsSubscriberObserver<T>> observer, uint32_t domain_id);
  ~DdsSubscriberImpl() override;

  bool init() override;
  int32_t get_matched_count() const override { return listener.get_matched_count(); }
  void set_observer(std::shared_ptr<DdsSubscriberObserver<T>> observer);

 private:
  eprosima::fastdds::dds::TypeSupport topic_type;
  DdsSubscriberListener<T> listener;
};
