// The subscriber's listener, driven directly on a reader that already holds several samples
// (as after a repair or a late join, when one notice stands for all of them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "common_msgPubSubTypes.h"
#include "dds_log.hpp"
#include "dds_subscriber.hpp"
#include "quorrel/log_capture.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace eprosima::fastdds::dds;
using common_msgs::CommonMsg;
using quorrel_test::LogCapture;

// Kept apart from domains 175 to 183, which the cross-process tests join, since ctest may run both
// at once.
constexpr uint32_t kDomain = 174;
constexpr int kSamples = 5;

// Plain Fast DDS endpoints; the reader has no listener, so samples wait in its cache.
class WaitingSamples : public ::testing::Test {
 protected:
  // Builds a matched writer and reader and returns only when all samples lie unread in the reader.
  // If an assertion fails here, the test body is skipped but TearDown still runs.
  void SetUp() override {
    support::UseLoopbackDds();
    set_log_sink(&LogCapture::Sink);
    LogCapture::Clear();
    factory_ = DomainParticipantFactory::get_instance();
    participant_ = factory_->create_participant(kDomain, PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(participant_, nullptr);
    // TypeSupport takes ownership of the raw pointer, so nothing here deletes it.
    TypeSupport type(new common_msgs::CommonMsgPubSubType());
    ASSERT_EQ(type.register_type(participant_), ReturnCode_t::RETCODE_OK);
    topic_ = participant_->create_topic(support::UniqueDdsName("listener"), type.get_type_name(),
                                        TOPIC_QOS_DEFAULT);
    publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    wqos.durability().kind = VOLATILE_DURABILITY_QOS;
    // Both ends keep everything. With the default history, which keeps only the last sample, the
    // reader could end up with seq 5 alone and the tests would have no backlog to drain.
    wqos.history().kind = KEEP_ALL_HISTORY_QOS;
    DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
    rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    rqos.history().kind = KEEP_ALL_HISTORY_QOS;
    writer_ = publisher_->create_datawriter(topic_, wqos);
    reader_ = subscriber_->create_datareader(topic_, rqos);
    ASSERT_NE(writer_, nullptr);
    ASSERT_NE(reader_, nullptr);
    // A volatile writer does not resend earlier samples to a reader that matches later, so writing
    // has to wait for the match. The loop gives up after about 2 seconds without failing; the
    // count check at the end of the set-up then reports the loss.
    for (int i = 0; i < 200; ++i) {
      SubscriptionMatchedStatus status;
      reader_->get_subscription_matched_status(status);
      if (status.current_count > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Numbering starts at 1, which leaves 0 free to mean "never fail" in Recorder.
    for (uint32_t seq = 1; seq <= kSamples; ++seq) {
      CommonMsg m;
      m.seq(seq);
      ASSERT_TRUE(writer_->write(&m));
    }
    // Reliable delivery is still asynchronous, so the samples get up to about 5 seconds to arrive.
    for (int i = 0; i < 500 && reader_->get_unread_count() < kSamples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reader_->get_unread_count(), static_cast<uint64_t>(kSamples));
  }

  void TearDown() override {
    // The sink is global to the process, so it is put back even when the set-up failed before
    // making a participant.
    set_log_sink(&default_log_sink);
    if (participant_ == nullptr) return;
    // Has to come first: the factory refuses to delete a participant that still contains entities.
    // This call also deletes the topic, the endpoints and their parents, so the other pointers are
    // dead afterwards.
    participant_->delete_contained_entities();
    factory_->delete_participant(participant_);
  }

  DomainParticipantFactory* factory_ = nullptr;
  DomainParticipant* participant_ = nullptr;
  Topic* topic_ = nullptr;
  Publisher* publisher_ = nullptr;
  Subscriber* subscriber_ = nullptr;
  DataWriter* writer_ = nullptr;
  DataReader* reader_ = nullptr;
};

class Recorder : public DdsSubscriberObserver<CommonMsg> {
 public:
  explicit Recorder(uint32_t fail_on = 0) : fail_on_(fail_on) {}
  void on_message_received(const CommonMsg& sample) override {
    // Recorded before the throw, so the sample that fails still shows up in seqs.
    seqs.push_back(sample.seq());
    if (sample.seq() == fail_on_) throw std::runtime_error("observer failed");
  }
  std::vector<uint32_t> seqs;

 private:
  uint32_t fail_on_;
};

TEST_F(WaitingSamples, OneNoticeDeliversEverySampleWaiting) {
  auto recorder = std::make_shared<Recorder>();
  DdsSubscriberListener<CommonMsg> listener;
  listener.set_observer(recorder);
  // Called by hand on the test's own thread, standing in for the single notice. The checks below
  // do not wait, so they rely on delivery being finished when the call returns.
  listener.on_data_available(reader_);
  EXPECT_THAT(recorder->seqs, ::testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(reader_->get_unread_count(), 0u);
}

// The observer throws on seq 2. The exception must not leave on_data_available, 3 to 5 must still
// be delivered, and exactly one log line reports the failure.
TEST_F(WaitingSamples, FailingObserverDoesNotStopTheRest) {
  auto recorder = std::make_shared<Recorder>(2);
  DdsSubscriberListener<CommonMsg> listener;
  listener.set_observer(recorder);
  listener.on_data_available(reader_);
  EXPECT_THAT(recorder->seqs, ::testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(LogCapture::Matching("Failed to deliver DDS message: observer failed").size(), 1u);
}

TEST_F(WaitingSamples, WithoutObserverEachSampleIsCountedInTheLog) {
  DdsSubscriberListener<CommonMsg> listener;
  listener.on_data_available(reader_);
  std::vector<std::string> texts;
  // Cuts each line after its first ": " to drop the prefix. All captured lines are compared, so
  // any extra line logged since the set-up cleared the capture fails the test as well.
  for (const auto& l : LogCapture::Lines()) texts.push_back(l.text.substr(l.text.find(": ") + 2));
  EXPECT_THAT(texts, ::testing::ElementsAre("DDS Message received [1]", "DDS Message received [2]",
                                            "DDS Message received [3]", "DDS Message received [4]",
                                            "DDS Message received [5]"));
}

}  // namespace
