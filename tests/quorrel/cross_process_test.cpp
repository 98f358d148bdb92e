// Publishers and subscribers in two processes, both on the library loaded as the agent loads
// it; the second process is quorrel_peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorrel/log_capture.hpp"
#include "quorrel/quorrel_api.hpp"
#include "quorrel/receiver.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorrel_test;
using namespace std::chrono_literals;
using support::ChildProcess;
using ::testing::ElementsAre;

// Each case joins a domain of its own: processes that join one domain at the same moment can
// miss each other in discovery (seen with Fast DDS 2.9 when ctest runs the cases in parallel).
uint32_t DomainOfThisTest() {
  static const std::map<std::string, uint32_t> domains = {
      {"CommonMessagesFromJsonAndRecordArriveWithTheirTexts", 176},
      {"TwoSubscriberProcessesOnOneTopicGetEveryMessage", 177},
      {"AudioMessagesCarryTheirPayload", 178},
      {"DestroyWhileMessagesFlow", 179},
      {"MissingFileFailsUntilItIsThere", 180},
      {"MissingParticipantProfileFailsAtEveryAttempt", 181},
      {"RpcClientsComingAndGoingBesideTheirServiceLeaveEveryProcessRunning", 182},
      {"RpcClientsAndServicesLeavingBesideOthersLeaveTheProcessRunning", 183},
  };
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto it = domains.find(name);
  if (it == domains.end()) ADD_FAILURE() << "no domain for " << name;
  return it == domains.end() ? 175 : it->second;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api().SetLogCallback(&LogCapture::Sink);
    LogCapture::Clear();
  }
  static const QuorrelApi& api() { return QuorrelApi::Get(); }

  std::unique_ptr<ChildProcess> Peer(const std::string& mode, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {QUORREL_PEER_PATH, mode, std::to_string(domain_), topic_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv);
  }

  // Lines of the peer that start with prefix, without it.
  static std::vector<std::string> PeerLines(const ChildProcess& peer, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : peer.Lines()) {
      if (StartsWith(l, prefix)) found.push_back(l.substr(prefix.size()));
    }
    return found;
  }

  // Lets a publishing peer go once it sees this process's subscriber and this process's
  // reader sees its writer, so that no sample goes out before both ends know each other.
  static void Go(ChildProcess& peer) {
    ASSERT_TRUE(peer.WaitForLine([](const std::string& l) { return l == "MATCHED"; }, 30s));
    ASSERT_TRUE(LogCapture::WaitFor("DDS Subscriber matched with publisher, 0 -> 1", 1, 15s));
    peer.WriteLine("go");
  }

  // The numbers on the peer's one line that starts with prefix.
  static std::vector<int> Counts(const ChildProcess& peer, const std::string& prefix) {
    const std::vector<std::string> lines = PeerLines(peer, prefix);
    if (lines.size() != 1) {
      ADD_FAILURE() << lines.size() << " lines start with " << prefix;
      return {};
    }
    std::istringstream in(lines[0]);
    std::vector<int> counts;
    for (int n = 0; in >> n;) counts.push_back(n);
    return counts;
  }

  static void Finish(ChildProcess& peer) {
    peer.CloseStdin();
    EXPECT_EQ(peer.Wait(20s), 0);
    EXPECT_EQ(PeerLines(peer, "DESTROYED").size(), 1u);
  }

  const uint32_t domain_ = DomainOfThisTest();
  std::string topic_ = support::UniqueDdsName("cross");
};

TEST_F(CrossProcessTest, CommonMessagesFromJsonAndRecordArriveWithTheirTexts) {
  CommonReceiver received;
  void* sub = api().CreateCommonSubscriber(topic_.c_str(), domain_, &OnCommon, &received);
  ASSERT_EQ(api().InitCommonSubscriber(sub), 1);
  auto peer = Peer("publish-common",
                   {"1", R"(json={"message":"{\"k\":\"v\"}","seq":7,"timestamp":1700000000000})",
                    "record=8,1700000000001,plain text, with comma"});
  Go(*peer);
  ASSERT_TRUE(peer->WaitForLine([](const std::string& l) { return l == "PUBLISHED 1"; }, 30s));
  auto got = received.Wait(2, 15s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].json, R"({"message":"{\"k\":\"v\"}","seq":7,"timestamp":1700000000000})");
  EXPECT_EQ(got[0].message, R"({"k":"v"})");
  EXPECT_EQ(got[1].json, R"({"message":"plain text, with comma","seq":8,"timestamp":1700000000001})");
  EXPECT_EQ(got[1].seq, 8u);
  EXPECT_EQ(got[1].timestamp, 1700000000001u);
  EXPECT_TRUE(LogCapture::WaitFor("on_message_received: plain text, with comma"));
  EXPECT_EQ(LogCapture::Matching("DDS Subscriber matched with publisher, 0 -> 1").size(), 1u);
  Finish(*peer);
  EXPECT_TRUE(LogCapture::WaitFor("DDS Subscriber unmatched with publisher, 1 -> 0"));
  api().DestroyCommonSubscriber(sub);
}

TEST_F(CrossProcessTest, TwoSubscriberProcessesOnOneTopicGetEveryMessage) {
  auto first = Peer("subscribe-common");
  auto second = Peer("subscribe-common");
  for (auto* peer : {first.get(), second.get()}) {
    ASSERT_TRUE(peer->WaitForLine([](const std::string& l) { return StartsWith(l, "INIT "); }, 30s));
    ASSERT_EQ(PeerLines(*peer, "INIT "), std::vector<std::string>{"1"});
  }
  void* pub = api().CreateCommonPublisher(topic_.c_str(), domain_);
  ASSERT_EQ(api().InitCommonPublisher(pub), 1);
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 1 -> 2", 1, 15s));
  for (auto* peer : {first.get(), second.get()}) {
    ASSERT_TRUE(peer->WaitForLine([](const std::string& l) {
      return l.find("DDS Subscriber matched with publisher, 0 -> 1") != std::string::npos;
    }, 15s));
  }
  for (int seq = 1; seq <= 3; ++seq) {
    const std::string json = R"({"message":"m)" + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) + "}";
    ASSERT_EQ(api().PublishCommonMessage(pub, nullptr, json.c_str()), 1);
  }
  for (auto* peer : {first.get(), second.get()}) {
    ASSERT_TRUE(peer->WaitForLine([](const std::string& l) { return StartsWith(l, "RECORD 3 "); }, 15s));
    EXPECT_THAT(PeerLines(*peer, "JSON "),
                ElementsAre(R"({"message":"m1","seq":1,"timestamp":0})",
                            R"({"message":"m2","seq":2,"timestamp":0})",
                            R"({"message":"m3","seq":3,"timestamp":0})"));
    Finish(*peer);
  }
  api().DestroyCommonPublisher(pub);
}

TEST_F(CrossProcessTest, AudioMessagesCarryTheirPayload) {
  AudioReceiver received;
  void* sub = api().CreateAudioSubscriber(topic_.c_str(), domain_, &OnAudio, &received);
  ASSERT_EQ(api().InitAudioSubscriber(sub), 1);
  std::vector<uint8_t> payload(70000);  // more than one datagram
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  auto peer = Peer("publish-audio", {"1", "5,1,2,3,4,5,6,4294967295,pattern:70000", "6,0,0,0,0,0,0,0,0a0b"});
  Go(*peer);
  auto got = received.Wait(2, 20s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value0, 5u);
  EXPECT_EQ(got[0].params, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 4294967295u}));
  EXPECT_EQ(got[0].payload, payload);
  EXPECT_EQ(got[1].value0, 6u);
  EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{0x0a, 0x0b}));
  Finish(*peer);
  EXPECT_THAT(PeerLines(*peer, "PUBLISHED "), ElementsAre("1", "1"));
  api().DestroyAudioSubscriber(sub);
}

// Counts callbacks and notes any that start after the subscriber's Destroy returned.
struct Flow {
  std::atomic<int> count{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
};

BOOL OnFlow(const DDS_CommonMessage*, const char*, void* user_data) {
  auto* flow = static_cast<Flow*>(user_data);
  if (flow->destroyed) ++flow->late;
  ++flow->count;
  return 1;
}

TEST_F(CrossProcessTest, DestroyWhileMessagesFlow) {
  auto peer = Peer("stream");
  ASSERT_TRUE(peer->WaitForLine([](const std::string& l) { return l == "INIT 1"; }, 30s));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Flow flow;
    void* sub = api().CreateCommonSubscriber(topic_.c_str(), domain_, &OnFlow, &flow);
    ASSERT_EQ(api().InitCommonSubscriber(sub), 1);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (flow.count < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(flow.count, 20);
    LogCapture::Clear();
    EXPECT_EQ(api().DestroyCommonSubscriber(sub), 1);
    flow.destroyed = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(flow.late, 0);
  }
  // The publishing side goes while it writes.
  Finish(*peer);
}

// The peer runs in a mount namespace of its own whose profile folder starts empty.
class ProfileFileTest : public CrossProcessTest {
 protected:
  void SetUp() override {
    CrossProcessTest::SetUp();
    ASSERT_TRUE(std::filesystem::is_directory("/etc/morvik/dds"))
        << "the dds_qos fixture makes the folder the private mount covers";
  }

  std::unique_ptr<ChildProcess> PrivatePeer(const std::vector<std::string>& files) {
    std::vector<std::string> argv = {
        "unshare", "-m", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs tmpfs /etc/morvik/dds && exec \"$0\" \"$@\"",
        QUORREL_PEER_PATH, "init", std::to_string(domain_), topic_};
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<ChildProcess>(argv);
  }

  // Message texts of the peer's log lines at level, without their prefixes.
  static std::vector<std::string> Logged(const ChildProcess& peer, int level) {
    std::vector<std::string> texts;
    for (const std::string& l : PeerLines(peer, "LOG " + std::to_string(level) + " ")) {
      texts.push_back(l.substr(l.find(": ") + 2));
    }
    return texts;
  }

  // A profile file holding the transports and the given profiles.
  std::string ProfileFile(const std::string& name, const std::string& profiles) {
    return dir_.Write(name, R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles"><profiles>
  <transport_descriptors>
    <transport_descriptor><transport_id>shm</transport_id><type>SHM</type></transport_descriptor>
    <transport_descriptor><transport_id>udp</transport_id><type>UDPv4</type>
      <interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList></transport_descriptor>
  </transport_descriptors>
)" + profiles + "</profiles></dds>\n").string();
  }

  static constexpr const char* kParticipant = R"(
  <participant profile_name="morvik_common_participant_profile"><rtps><name>bare</name>
    <userTransports><transport_id>shm</transport_id><transport_id>udp</transport_id></userTransports>
    <useBuiltinTransports>false</useBuiltinTransports></rtps></participant>
)";

  support::TempDir dir_;
};

TEST_F(ProfileFileTest, MissingFileFailsUntilItIsThere) {
  auto peer = PrivatePeer({ProfileFile("participant_only.xml", kParticipant)});
  EXPECT_EQ(peer->Wait(30s), 0);
  EXPECT_THAT(PeerLines(*peer, "INIT "), ElementsAre("0", "1"));
  EXPECT_THAT(Logged(*peer, 4),
              ElementsAre("Failed to load XML profiles from: /etc/morvik/dds/fastdds_qos_profiles_v3.2.xml",
                          "Failed to load XML profiles, cannot create DomainParticipant",
                          "Failed to get shared DDS DomainParticipant"));
  // Without endpoint profiles the endpoint runs on the defaults.
  EXPECT_THAT(Logged(*peer, 3),
              ElementsAre("Failed to load topic QoS from profile, using default QoS",
                          "Failed to load publisher QoS from profile, using default QoS",
                          "Failed to load datawriter QoS from profile, using default QoS"));
  EXPECT_THAT(Logged(*peer, 1), ::testing::Contains(
      "DomainParticipant created successfully for domain_id: " + std::to_string(domain_) + ", name: bare"));
}

TEST_F(ProfileFileTest, MissingParticipantProfileFailsAtEveryAttempt) {
  const std::string no_participant = ProfileFile("no_participant.xml", R"(
  <topic profile_name="morvik_common_topic_profile"><historyQos><kind>KEEP_LAST</kind><depth>5</depth></historyQos></topic>
)");
  // The loaded file is not read again, so the complete one comes too late.
  auto peer = PrivatePeer({no_participant, support::QosProfilesSample()});
  EXPECT_EQ(peer->Wait(30s), 0);
  EXPECT_THAT(PeerLines(*peer, "INIT "), ElementsAre("0", "0", "0"));
  const std::vector<std::string> errors = Logged(*peer, 4);
  const auto count = [&](const std::string& text) { return std::count(errors.begin(), errors.end(), text); };
  EXPECT_EQ(count("Failed to load participant QoS from profile: morvik_common_participant_profile"), 2);
  EXPECT_EQ(count("Failed to configure participant QoS from profile"), 2);
  EXPECT_EQ(count("Failed to get shared DDS DomainParticipant"), 3);
  EXPECT_THAT(Logged(*peer, 1), ::testing::Contains(
      "Successfully loaded XML profiles from: /etc/morvik/dds/fastdds_qos_profiles_v3.2.xml"));
}

// Every reply of a service also reaches its other clients, as a gap for a sample that is not
// theirs. Clients made and destroyed while their service in the same process answers the others,
// in several such processes at once, must leave each process running. (Fast DDS 2.9 handing such
// samples straight to the reader of a participant being deleted crashed most runs.) Under that
// load some clients miss their creation window or a reply its time-out: survival counts, and
// that some clients were made and answered.
TEST_F(CrossProcessTest, RpcClientsComingAndGoingBesideTheirServiceLeaveEveryProcessRunning) {
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int i = 0; i < 4; ++i) {
    topic_ = support::UniqueDdsName("churn");
    peers.push_back(Peer("rpc-churn"));
  }
  for (auto& peer : peers) {
    EXPECT_EQ(peer->Wait(120s), 0);
    const std::vector<int> counts = Counts(*peer, "CHURN ");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GT(counts[0], 0) << "clients made";
    EXPECT_GT(counts[1], 0) << "calls answered";
  }
}

// The same fault where no two participants are made at the same moment (the library makes one
// at a time, which hides it in the case above): participants of one process that leave while
// the others still discover them or answer them.
TEST_F(CrossProcessTest, RpcClientsAndServicesLeavingBesideOthersLeaveTheProcessRunning) {
  auto peer = Peer("rpc-leave");
  EXPECT_EQ(peer->Wait(120s), 0);
  // Under load some clients miss their creation window; a run that made none, or whose service
  // answered nothing or whose other services never came and went, showed nothing.
  const std::vector<int> counts = Counts(*peer, "LEAVE ");
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_GT(counts[0], 0) << "clients made";
  EXPECT_GT(counts[1], 0) << "calls answered";
  EXPECT_GT(counts[2], 0) << "services passed";
}

}  // namespace
