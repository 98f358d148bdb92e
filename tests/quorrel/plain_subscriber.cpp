// A robot program's subscriber as plain Fast DDS code makes it: one participant of the factory's
// default QoS (the transports the default profile names, shared memory included), one reliable,
// volatile reader of common messages. For the tests of subscribers that crash and start again.
//
//   plain_subscriber [--work-ms <ms>] <domain> <topic>
//
// Prints "READY" once the reader is made, then "SAMPLE <seq>" for each sample it takes, and
// works on it for <ms> (default 50) in the reader's listener, as plain subscribers often do (so
// the transport's receive thread is busy meanwhile). Ends when its standard input closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "common_msgPubSubTypes.h"
#include "peer_output.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
using quorrel_test::Print;

class Worker : public fdds::DataReaderListener {
 public:
  explicit Worker(std::chrono::milliseconds work) : work_(work) {}

  void on_data_available(fdds::DataReader* reader) override {
    try {
      common_msgs::CommonMsg sample;
      fdds::SampleInfo info;
      while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) continue;
        Print("SAMPLE " + std::to_string(sample.seq()));
        std::this_thread::sleep_for(work_);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "plain_subscriber: %s\n", e.what());
    }
  }

 private:
  std::chrono::milliseconds work_;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds work{50};
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--work-ms") == 0) {
    work = std::chrono::milliseconds(std::atoi(argv[2]));
    first = 3;
  }
  if (argc - first != 2) return 2;
  const auto domain = static_cast<uint32_t>(std::atoi(argv[first]));
  const char* topic_name = argv[first + 1];

  auto* factory = fdds::DomainParticipantFactory::get_instance();
  factory->load_profiles();
  fdds::DomainParticipantQos participant_qos;
  factory->get_default_participant_qos(participant_qos);
  fdds::DomainParticipant* participant = factory->create_participant(domain, participant_qos);
  if (participant == nullptr) return 3;

  Worker worker(work);
  fdds::TypeSupport type(new common_msgs::CommonMsgPubSubType());
  fdds::DataReaderQos reader_qos = fdds::DATAREADER_QOS_DEFAULT;
  reader_qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  reader_qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  reader_qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  reader_qos.history().depth = 100;
  fdds::Topic* topic = nullptr;
  fdds::Subscriber* subscriber = nullptr;
  fdds::DataReader* reader = nullptr;
  if (type.register_type(participant) == ReturnCode_t::RETCODE_OK) {
    topic = participant->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  }
  if (topic != nullptr) subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  if (subscriber != nullptr) reader = subscriber->create_datareader(topic, reader_qos, &worker);
  if (reader == nullptr) return 3;

  Print("READY");
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  participant->delete_contained_entities();
  factory->delete_participant(participant);
  return 0;
}
