// Common messages published and received through the C interface (the library loaded with
// dlopen, JSON text in, callback out), beside plain Fast DDS 2.9 code with the same QoS
// profiles and type, in one process. For 100-byte and 64 KiB messages it prints messages per
// second (at most 32 in flight), median and p99 latency of one message at a time, and the
// ratio of the two paths; for 64 KiB also plain Fast DDS with the JSON work of the C
// interface's contract (the published text parsed, the callback's text written).
//
//   bench_pubsub_latency [latency samples]   (default 1000; a quarter of it for 64 KiB)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <nlohmann/json.hpp>

#include "common_msgPubSubTypes.h"
#include "quorrel/quorrel_api.hpp"
#include "support/dds_env.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;
using quorrel_test::QuorrelApi;

constexpr uint32_t kLibraryDomain = 190;
constexpr uint32_t kPlainDomain = 191;
constexpr uint32_t kPlainJsonDomain = 192;
constexpr uint32_t kWindow = 32;

// What the receiving side reports: how many arrived, and when the last one did.
struct Arrivals {
  std::atomic<uint32_t> count{0};
  std::atomic<int64_t> last_ns{0};
  void Note() {
    last_ns.store(Clock::now().time_since_epoch().count());
    count.fetch_add(1);
  }
};

void WaitFor(const Arrivals& a, uint32_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (a.count.load() < count) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "messages lost: %u of %u arrived\n", a.count.load(), count);
      std::exit(1);
    }
    std::this_thread::yield();
  }
}

// A path under test: publishes message n of the current size.
struct Path {
  virtual ~Path() = default;
  virtual void Publish(uint32_t seq) = 0;
  virtual void SetSize(size_t bytes) = 0;
  Arrivals arrivals;
};

struct Figures {
  double per_second;
  double median_us;
  double p99_us;
};

Figures Measure(Path& path, size_t bytes, uint32_t samples, uint32_t messages) {
  path.SetSize(bytes);
  uint32_t seq = path.arrivals.count.load();
  // Warm-up, then one message at a time for latency.
  for (int i = 0; i < 20; ++i) {
    path.Publish(++seq);
    WaitFor(path.arrivals, seq);
  }
  std::vector<double> us;
  us.reserve(samples);
  for (uint32_t i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    path.Publish(++seq);
    WaitFor(path.arrivals, seq);
    us.push_back(std::chrono::duration<double, std::micro>(
                     Clock::duration(path.arrivals.last_ns.load()) - start.time_since_epoch())
                     .count());
  }
  std::sort(us.begin(), us.end());
  // Throughput with a bounded number in flight, so that no history overflows.
  const uint32_t first = seq;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < messages; ++i) {
    while (seq - path.arrivals.count.load() >= kWindow) std::this_thread::yield();
    path.Publish(++seq);
  }
  WaitFor(path.arrivals, seq);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {(seq - first) / seconds, us[us.size() / 2], us[us.size() * 99 / 100]};
}

// ---- Through the C interface ------------------------------------------------------------

void QuietSink(int32_t, const char*) {}  // lines are still formatted, as with a real sink

BOOL OnLibraryMessage(const DDS_CommonMessage*, const char*, void* user_data) {
  static_cast<Arrivals*>(user_data)->Note();
  return 1;
}

class LibraryPath : public Path {
 public:
  LibraryPath() : api_(QuorrelApi::Get()) {
    api_.SetLogCallback(&QuietSink);
    sub_ = api_.CreateCommonSubscriber("bench_pubsub_library", kLibraryDomain, &OnLibraryMessage, &arrivals);
    pub_ = api_.CreateCommonPublisher("bench_pubsub_library", kLibraryDomain);
    if (!api_.InitCommonSubscriber(sub_) || !api_.InitCommonPublisher(pub_)) {
      std::fprintf(stderr, "library endpoints failed to initialise\n");
      std::exit(1);
    }
  }
  ~LibraryPath() override {
    api_.DestroyCommonPublisher(pub_);
    api_.DestroyCommonSubscriber(sub_);
  }
  void SetSize(size_t bytes) override { text_ = std::string(bytes, 'x'); }
  void Publish(uint32_t seq) override {
    // The form the agent's capture tool publishes.
    const std::string json = R"({"message":")" + text_ + R"(","seq":)" + std::to_string(seq) +
                             R"(,"timestamp":1700000000000})";
    if (!api_.PublishCommonMessage(pub_, nullptr, json.c_str())) std::exit(1);
  }

 private:
  const QuorrelApi& api_;
  void* pub_ = nullptr;
  void* sub_ = nullptr;
  std::string text_;
};

// ---- Plain Fast DDS -----------------------------------------------------------------------

// with_json: also the JSON work that the C interface's contract needs, on the same message:
// the published text is parsed and the callback's text is written.
class PlainListener : public fdds::DataReaderListener {
 public:
  PlainListener(Arrivals& a, bool with_json) : arrivals_(a), with_json_(with_json) {}
  void on_data_available(fdds::DataReader* reader) override {
    common_msgs::CommonMsg m;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      if (with_json_) {
        const nlohmann::json j = {{"message", m.message()}, {"seq", m.seq()}, {"timestamp", m.timestamp()}};
        if (j.dump().empty()) std::exit(1);
      }
      arrivals_.Note();
    }
  }

 private:
  Arrivals& arrivals_;
  const bool with_json_;
};

class PlainPath : public Path {
 public:
  PlainPath(uint32_t domain, const char* topic, bool with_json)
      : listener_(arrivals, with_json), with_json_(with_json) {
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    factory->load_XML_profiles_file(support::kQosProfilesPath);
    participant_ = factory->create_participant_with_profile(domain, "morvik_common_participant_profile");
    if (participant_ == nullptr) std::exit(1);
    fdds::TypeSupport type(new common_msgs::CommonMsgPubSubType());
    type.register_type(participant_);
    fdds::TopicQos tqos;
    participant_->get_topic_qos_from_profile("morvik_common_topic_profile", tqos);
    topic_ = participant_->create_topic(topic, type.get_type_name(), tqos);
    publisher_ = participant_->create_publisher_with_profile("morvik_common_publisher_profile");
    subscriber_ = participant_->create_subscriber_with_profile("morvik_common_subscriber_profile");
    writer_ = publisher_->create_datawriter_with_profile(topic_, "morvik_common_data_writer_profile");
    reader_ = subscriber_->create_datareader_with_profile(topic_, "morvik_common_data_reader_profile", &listener_);
    if (writer_ == nullptr || reader_ == nullptr) std::exit(1);
    for (int i = 0; i < 500; ++i) {
      fdds::PublicationMatchedStatus status;
      writer_->get_publication_matched_status(status);
      if (status.current_count > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PlainPath() override {
    subscriber_->delete_datareader(reader_);
    publisher_->delete_datawriter(writer_);
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  void SetSize(size_t bytes) override {
    text_ = std::string(bytes, 'x');
    sample_.message(text_);
  }
  void Publish(uint32_t seq) override {
    if (with_json_) {
      const std::string json = R"({"message":")" + text_ + R"(","seq":)" + std::to_string(seq) +
                               R"(,"timestamp":1700000000000})";
      const nlohmann::json doc = nlohmann::json::parse(json);
      sample_.message(doc.at("message").get<std::string>());
    }
    sample_.seq(seq);
    sample_.timestamp(1700000000000);
    if (writer_->write(&sample_, fdds::HANDLE_NIL) != ReturnCode_t::RETCODE_OK) std::exit(1);
  }

 private:
  PlainListener listener_;
  const bool with_json_;
  std::string text_;
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Topic* topic_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Subscriber* subscriber_ = nullptr;
  fdds::DataWriter* writer_ = nullptr;
  fdds::DataReader* reader_ = nullptr;
  common_msgs::CommonMsg sample_;
};

}  // namespace

int main(int argc, char** argv) {
  support::UseLoopbackDds();
  support::QosProfilesInstalled profiles;
  const uint32_t samples = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 1000;

  LibraryPath library;
  PlainPath plain(kPlainDomain, "bench_pubsub_plain", false);
  PlainPath plain_json(kPlainJsonDomain, "bench_pubsub_plain_json", true);
  // Discovery of the library's endpoints takes place while the plain ones are made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::printf("%-9s %-13s %12s %11s %11s\n", "size", "path", "msg/s", "median us", "p99 us");
  for (size_t bytes : {size_t{100}, size_t{64 * 1024}}) {
    const uint32_t n = bytes > 1000 ? samples / 4 : samples;
    const uint32_t messages = bytes > 1000 ? 1000 : 10000;
    const Figures lib = Measure(library, bytes, n, messages);
    const Figures raw = Measure(plain, bytes, n, messages);
    const char* label = bytes > 1000 ? "64 KiB" : "100 B";
    std::printf("%-9s %-13s %12.0f %11.1f %11.1f\n", label, "C interface", lib.per_second, lib.median_us, lib.p99_us);
    std::printf("%-9s %-13s %12.0f %11.1f %11.1f\n", label, "plain FastDDS", raw.per_second, raw.median_us, raw.p99_us);
    std::printf("%-9s %-13s %12.2f %11.2f %11.2f\n", label, "ratio lib/raw", lib.per_second / raw.per_second,
                lib.median_us / raw.median_us, lib.p99_us / raw.p99_us);
    if (bytes > 1000) {
      const Figures json = Measure(plain_json, bytes, n, messages);
      std::printf("%-9s %-13s %12.0f %11.1f %11.1f\n", label, "plain + JSON", json.per_second, json.median_us, json.p99_us);
      std::printf("%-9s %-13s %12.2f %11.2f %11.2f\n", label, "ratio lib/json", lib.per_second / json.per_second,
                  lib.median_us / json.median_us, lib.p99_us / json.p99_us);
    }
  }
  return 0;
}
