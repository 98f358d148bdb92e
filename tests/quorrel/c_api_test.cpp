// The publish/subscribe C functions, with the library loaded as the agent loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quorrel/log_capture.hpp"
#include "quorrel/quorrel_api.hpp"
#include "quorrel/receiver.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace quorrel_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two domains, so that a test can show that participants are shared within one and kept apart
// between them.
constexpr uint32_t kDomain = 171;
constexpr uint32_t kOtherDomain = 172;

class CApiTest : public ::testing::Test {
 protected:
  // The sink is set before the clearing, so each test's log starts empty and its counts cover only
  // its own calls.
  void SetUp() override {
    api().SetLogCallback(&LogCapture::Sink);
    LogCapture::Clear();
  }
  // Looks through the log of the finished test for the line that reports the file being read. Once
  // set, the flag stays set for the rest of the process.
  void TearDown() override {
    if (CountMessages("Successfully loaded XML profiles from: " + std::string(support::kQosProfilesPath)) > 0) {
      profiles_loaded_ = true;
    }
  }
  // The profile file is read by the first participant of the process only (ctest runs every
  // case in a process of its own; a run of the whole program does not).
  static bool ProfilesLoadedBefore() { return profiles_loaded_; }
  // Static because the framework builds a new fixture object for each test, while the library's
  // state lasts as long as the process.
  static inline bool profiles_loaded_ = false;
  static const QuorrelApi& api() { return QuorrelApi::Get(); }

  // Texts of the lines logged since SetUp, without their "file:line function: " prefix.
  static std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const LogLine& l : LogCapture::Lines()) {
      // The colon after the file name has no space behind it, so the first ": " is the one that
      // ends the function name. "dds_publisher.cpp:12 init: DDS Topic created: x" becomes "DDS
      // Topic created: x"; later colons stay in the text.
      const size_t colon = l.text.find(": ");
      texts.push_back(colon == std::string::npos ? l.text : l.text.substr(colon + 2));
    }
    return texts;
  }

  // Compares whole texts, not parts of them, so "reference_count: 2" at the end of a line cannot
  // also count one that ends in 20.
  static size_t CountMessages(const std::string& text) {
    size_t n = 0;
    for (const std::string& m : Messages()) n += m == text;
    return n;
  }

  // Endpoints find each other by topic name, so a name of its own keeps a test apart from others
  // on the same domain.
  std::string topic_ = support::UniqueDdsName("capi");
};

TEST_F(CApiTest, ExportsExactlyTheTwentyOneFunctions) {
  // Lists the dynamic symbol table without the symbols that the library merely imports.
  FILE* nm = popen("nm -D --defined-only " QUORREL_LIBRARY_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400];
    // The address is skipped and not counted, so a full line gives 2. The width of 399 leaves room
    // for the terminating NUL in the buffer of 400.
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
  }
  // A failed nm would leave the set empty or cut short; this reports the tool's failure rather
  // than a wrong export list.
  ASSERT_EQ(pclose(nm), 0);
  std::set<std::string> expected;
// The included list expands this macro once per entry, so the expected names come from the same
// list as the functions. An entry InitCommonPublisher adds "DDS_InitCommonPublisher".
#define QUORREL_FUNCTION(name) expected.insert("DDS_" #name);
#include "quorrel/quorrel_functions.inc"
#undef QUORREL_FUNCTION
  // Comparing sets catches both directions: a function that is no longer exported and a symbol
  // that slipped out.
  EXPECT_EQ(names, expected);
}

TEST_F(CApiTest, NullHandlesAndArguments) {
  const DDS_AudioMessage audio{};
  const DDS_CommonMessage common{1, 2, "x"};
  struct Case {
    const char* name;
    BOOL result;
    const char* line;
  };
  // The calls run while the array is being filled, and a braced list is evaluated from left to
  // right. Log line i therefore belongs to case i; reordering the entries is fine, but calling the
  // library between them is not.
  const Case cases[] = {
      {"init common publisher", api().InitCommonPublisher(nullptr), "publisher is NULL"},
      {"init audio publisher", api().InitAudioPublisher(nullptr), "publisher is NULL"},
      {"publish common", api().PublishCommonMessage(nullptr, &common, nullptr), "publisher is NULL"},
      {"publish audio", api().PublishAudioMessage(nullptr, &audio), "publisher is NULL"},
      {"init common subscriber", api().InitCommonSubscriber(nullptr), "subscriber is NULL"},
      {"init audio subscriber", api().InitAudioSubscriber(nullptr), "subscriber is NULL"},
  };
  // Taken before the destroy and create calls below, whose lines must not enter the count.
  const auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].result, 0);
    // Level 4 is the one the error lines in these tests carry.
    EXPECT_EQ(lines[i].level, 4);
    EXPECT_THAT(lines[i].text, ::testing::EndsWith(std::string(": ") + cases[i].line));
    EXPECT_THAT(lines[i].text, ::testing::StartsWith("DDSExport.cpp:"));
  }
  // Destroying a null handle counts as success, so callers may clean up without checking first.
  // Creating without a topic name gives a null handle.
  EXPECT_EQ(api().DestroyCommonPublisher(nullptr), 1);
  EXPECT_EQ(api().DestroyAudioPublisher(nullptr), 1);
  EXPECT_EQ(api().DestroyCommonSubscriber(nullptr), 1);
  EXPECT_EQ(api().DestroyAudioSubscriber(nullptr), 1);
  EXPECT_EQ(api().CreateCommonPublisher(nullptr, kDomain), nullptr);
  EXPECT_EQ(api().CreateAudioPublisher(nullptr, kDomain), nullptr);
  EXPECT_EQ(api().CreateCommonSubscriber(nullptr, kDomain, nullptr, nullptr), nullptr);
  EXPECT_EQ(api().CreateAudioSubscriber(nullptr, kDomain, nullptr, nullptr), nullptr);
}

TEST_F(CApiTest, PublisherLifecycleLogsEveryStep) {
  // Creating only sets up the object: the participant, topic and writer appear in the log after
  // the first init.
  void* pub = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  ASSERT_NE(pub, nullptr);
  // The text is parsed before the state is checked. That is why the log shows "0, 0, early", with
  // the absent seq and timestamp as 0, ahead of the refusal.
  EXPECT_EQ(api().PublishCommonMessage(pub, nullptr, R"({"message":"early"})"), 0);
  ASSERT_EQ(api().InitCommonPublisher(pub), 1);
  // A repeated init returns 1 as well but adds just one line, "already initialized", and builds
  // nothing anew.
  ASSERT_EQ(api().InitCommonPublisher(pub), 1);
  api().DestroyCommonPublisher(pub);

  const std::string t = topic_;
  const std::string d = std::to_string(kDomain);
  std::vector<std::string> messages = Messages();
  if (ProfilesLoadedBefore()) {
    // If an earlier test made the library read the profile file, that line is absent here. Putting
    // it in at index 7, right after "Creating new DomainParticipant", lets one expected list serve
    // both situations.
    messages.insert(messages.begin() + 7,
                    "Successfully loaded XML profiles from: /etc/morvik/dds/fastdds_qos_profiles_v3.2.xml");
  }
  EXPECT_THAT(messages, ElementsAre(
      "Creating DDS Publisher base for topic: " + t + ", domain_id: " + d,
      "Creating DDS PublisherImpl for topic: " + t + ", domain_id: " + d,
      "json: {\"message\":\"early\"}",
      "enter publish message: 0, 0, early",
      "DDS Publisher not initialized, cannot publish",
      "leave publish message: 0, 0, early, return: 0",
      "Creating new DomainParticipant for domain_id: " + d,
      "Successfully loaded XML profiles from: /etc/morvik/dds/fastdds_qos_profiles_v3.2.xml",
      "Successfully loaded participant QoS from profile: morvik_common_participant_profile",
      "DomainParticipant created successfully for domain_id: " + d + ", name: morvik_common_participant",
      "Using shared DDS DomainParticipant",
      "DDS Type registered success: common_msgs::dds_::CommonMsg_",
      "Successfully loaded topic QoS from profile: morvik_common_topic_profile",
      "DDS Topic created: " + t,
      "Successfully loaded publisher QoS from profile: morvik_common_publisher_profile",
      "DDS Publisher created successfully",
      "Successfully loaded datawriter QoS from profile: morvik_common_data_writer_profile",
      "DDS DataWriter created successfully",
      "DDS Publisher initialization complete for topic: " + t,
      "DDS Publisher already initialized",
      "Destroying DDS Publisher for topic: " + t,
      "DomainParticipant reference_count decreased to: 0 for domain_id: " + d,
      "Deleting DomainParticipant for domain_id: " + d,
      "DomainParticipant deleted for domain_id: " + d,
      "DDS Publisher destroyed successfully"));
  // Function fields of the prefixes: constructors, init and the destructor.
  const auto lines = LogCapture::Lines();
  // The prefix is the source file, a line number and the function. The number is matched as a
  // pattern, so edits to the library do not break the test.
  EXPECT_THAT(lines[0].text, ::testing::MatchesRegex(R"(dds_publisher\.cpp:[0-9]+ DdsPublisher: .*)"));
  EXPECT_THAT(lines[1].text, ::testing::MatchesRegex(R"(dds_publisher\.cpp:[0-9]+ DdsPublisherImpl: .*)"));
  EXPECT_THAT(lines[6].text, ::testing::MatchesRegex(R"(dds_participant\.cpp:[0-9]+ get_participant: .*)"));
  EXPECT_THAT(lines[7].text, ::testing::MatchesRegex(R"(dds_participant\.cpp:[0-9]+ load_xml_profiles: .*)"));
  EXPECT_THAT(lines[10].text, ::testing::MatchesRegex(R"(dds_publisher\.cpp:[0-9]+ init: .*)"));
  EXPECT_THAT(lines[20].text, ::testing::MatchesRegex(R"(dds_publisher\.cpp:[0-9]+ ~DdsPublisher: .*)"));
  EXPECT_EQ(lines[19].level, 3);
}

TEST_F(CApiTest, EndpointsOfADomainShareOneParticipant) {
  const std::string d = std::to_string(kDomain);
  // Creating takes no reference on the participant; the inits below do. The first makes it, and
  // the next two raise the count to 2 and 3.
  void* pub1 = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  void* pub2 = api().CreateAudioPublisher((topic_ + "_audio").c_str(), kDomain);
  void* sub = api().CreateCommonSubscriber(topic_.c_str(), kDomain, nullptr, nullptr);
  void* other = api().CreateCommonPublisher(topic_.c_str(), kOtherDomain);
  ASSERT_EQ(api().InitCommonPublisher(pub1), 1);
  ASSERT_EQ(api().InitAudioPublisher(pub2), 1);
  ASSERT_EQ(api().InitCommonSubscriber(sub), 1);
  ASSERT_EQ(api().InitCommonSubscriber(sub), 1);  // no second reference
  // Same topic name but another domain, so this makes its own participant and its own topic
  // instead of reusing those above.
  ASSERT_EQ(api().InitCommonPublisher(other), 1);
  EXPECT_EQ(CountMessages("Creating new DomainParticipant for domain_id: " + d), 1u);
  EXPECT_EQ(CountMessages("Reusing existing DomainParticipant for domain_id: " + d + ", reference_count: 2"), 1u);
  EXPECT_EQ(CountMessages("Reusing existing DomainParticipant for domain_id: " + d + ", reference_count: 3"), 1u);
  EXPECT_EQ(CountMessages("DDS Subscriber already initialized"), 1u);
  EXPECT_EQ(CountMessages("Creating new DomainParticipant for domain_id: " + std::to_string(kOtherDomain)), 1u);
  const std::string loaded = "Successfully loaded XML profiles from: " + std::string(support::kQosProfilesPath);
  EXPECT_EQ(CountMessages(loaded), ProfilesLoadedBefore() ? 0u : 1u);
  // Only the subscriber finds an existing topic. The audio publisher has a name of its own, and
  // the other domain starts without topics.
  EXPECT_EQ(CountMessages("DDS Topic found (reusing existing): " + topic_), 1u);

  api().DestroyCommonPublisher(pub1);
  api().DestroyAudioPublisher(pub2);
  // Two of the three references are gone, down from 3 to 1, and the participant must still stand
  // for the subscriber.
  EXPECT_EQ(CountMessages("Deleting DomainParticipant for domain_id: " + d), 0u);
  api().DestroyCommonSubscriber(sub);
  EXPECT_EQ(CountMessages("DomainParticipant reference_count decreased to: 2 for domain_id: " + d), 1u);
  EXPECT_EQ(CountMessages("DomainParticipant reference_count decreased to: 1 for domain_id: " + d), 1u);
  EXPECT_EQ(CountMessages("Deleting DomainParticipant for domain_id: " + d), 1u);
  // Taking down one domain leaves the other's participant alone.
  EXPECT_EQ(CountMessages("DomainParticipant deleted for domain_id: " + std::to_string(kOtherDomain)), 0u);
  api().DestroyCommonPublisher(other);

  // A later endpoint makes a new participant without reading the file again.
  void* again = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  ASSERT_EQ(api().InitCommonPublisher(again), 1);
  // The log was not cleared in between, so the count includes the participant made at the start.
  EXPECT_EQ(CountMessages("Creating new DomainParticipant for domain_id: " + d), 2u);
  EXPECT_EQ(CountMessages(loaded), ProfilesLoadedBefore() ? 0u : 1u);
  api().DestroyCommonPublisher(again);
}

TEST_F(CApiTest, TopicStaysWhileAnotherEndpointUsesIt) {
  void* first = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  void* second = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  ASSERT_EQ(api().InitCommonPublisher(first), 1);
  ASSERT_EQ(api().InitCommonPublisher(second), 1);
  // Destroys the publisher that created the topic while the second still uses it. The third then
  // finds the topic in place, which makes one creation and two reuses.
  api().DestroyCommonPublisher(first);
  void* third = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  ASSERT_EQ(api().InitCommonPublisher(third), 1);
  EXPECT_EQ(CountMessages("DDS Topic created: " + topic_), 1u);
  EXPECT_EQ(CountMessages("DDS Topic found (reusing existing): " + topic_), 2u);
  api().DestroyCommonPublisher(second);
  api().DestroyCommonPublisher(third);
}

TEST_F(CApiTest, TopicOfAnotherTypeIsNotReused) {
  void* common = api().CreateCommonPublisher(topic_.c_str(), kDomain);
  void* audio = api().CreateAudioPublisher(topic_.c_str(), kDomain);
  ASSERT_EQ(api().InitCommonPublisher(common), 1);
  // The name is already taken by a topic of the common type, so init fails rather than attaching
  // an audio writer to it.
  EXPECT_EQ(api().InitAudioPublisher(audio), 0);
  EXPECT_EQ(CountMessages("DDS Topic " + topic_ +
                          " has type common_msgs::dds_::CommonMsg_, not audio_msgs::dds_::AudioMsg_"),
            1u);
  api().DestroyAudioPublisher(audio);
  api().DestroyCommonPublisher(common);
  // The participant goes once both handles are destroyed, so the failed init leaves no reference
  // behind that would keep it alive.
  EXPECT_EQ(CountMessages("Deleting DomainParticipant for domain_id: " + std::to_string(kDomain)), 1u);
}

// A publisher and a subscriber on one topic of this process, matched.
class PubSubTest : public CApiTest {
 protected:
  // The base comes first because it clears the log; the match line awaited at the end must be from
  // this test.
  void SetUp() override {
    CApiTest::SetUp();
    // The receiver's address is handed to the callback, so the receiver must outlive the
    // subscriber. TearDown destroys the subscriber while the fixture's members still exist.
    sub_ = api().CreateCommonSubscriber(topic_.c_str(), kDomain, &OnCommon, &received_);
    pub_ = api().CreateCommonPublisher(topic_.c_str(), kDomain);
    ASSERT_EQ(api().InitCommonSubscriber(sub_), 1);
    ASSERT_EQ(api().InitCommonPublisher(pub_), 1);
    // Discovery runs in the background after init returns. Waiting here means that a test's first
    // message already has a reader.
    ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 0 -> 1"));
  }
  void TearDown() override {
    api().DestroyCommonPublisher(pub_);
    api().DestroyCommonSubscriber(sub_);
  }

  CommonReceiver received_;
  // Null until created. TearDown runs even when SetUp stopped early, and destroying a null handle
  // does no harm.
  void* pub_ = nullptr;
  void* sub_ = nullptr;
};

TEST_F(PubSubTest, CommonMessageFromJsonOrRecord) {
  struct Case {
    const char* name;
    const char* json;
    const DDS_CommonMessage* record;
    BOOL result;
    const char* arrives;   // JSON text of the received message; null: nothing is published
    const char* message;   // the record's message text
    const char* error;     // error line
  };
  const DDS_CommonMessage record{5, 6, "rec"};
  // Numbers are converted, not range checked: 4294967297 is 2^32 + 1 and wraps to seq 1, -1
  // becomes the largest 64-bit value, and 1.9 is cut to 1. Absent members get 0 or empty text,
  // while a member of the wrong type refuses the message. Empty text counts as no JSON and falls
  // back to the record; any other text replaces the record entirely, so "rec" does not fill the
  // gap.
  const Case cases[] = {
      {"wrapping numbers", R"({"message":"hi","seq":4294967297,"timestamp":-1})", nullptr, 1,
       R"({"message":"hi","seq":1,"timestamp":18446744073709551615})", "hi", nullptr},
      {"fraction cut", R"({"timestamp":1.9,"other":[1]})", nullptr, 1,
       R"({"message":"","seq":0,"timestamp":1})", "", nullptr},
      {"no object", "[1,2]", nullptr, 1, R"({"message":"","seq":0,"timestamp":0})", "", nullptr},
      {"wrong type", R"({"seq":"7"})", nullptr, 0, nullptr, nullptr, "unknown error"},
      {"null member", R"({"message":null})", nullptr, 0, nullptr, nullptr, "unknown error"},
      {"no JSON", "{", nullptr, 0, nullptr, nullptr, "json error: "},
      {"comments are no JSON", R"({"seq":1 /* c */})", nullptr, 0, nullptr, nullptr, "json error: "},
      {"empty text takes the record", "", &record, 1,
       R"({"message":"rec","seq":6,"timestamp":5})", "rec", nullptr},
      {"text wins over the record", R"({"seq":9})", &record, 1,
       R"({"message":"","seq":9,"timestamp":0})", "", nullptr},
      {"nothing", nullptr, nullptr, 0, nullptr, nullptr, "commonMsg and jMsg is NULL"},
      {"quotes escaped", R"({"message":"say \"hi\"\n"})", nullptr, 1,
       R"({"message":"say \"hi\"\n","seq":0,"timestamp":0})", "say \"hi\"\n", nullptr},
      {"UTF-8 as it is", R"({"message":"h\u00e9 \u4f60"})", nullptr, 1,
       "{\"message\":\"h\xc3\xa9 \xe4\xbd\xa0\",\"seq\":0,\"timestamp\":0}", "h\xc3\xa9 \xe4\xbd\xa0", nullptr},
  };
  size_t expected_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty log, so the last line checked below cannot stem from an
    // earlier case.
    LogCapture::Clear();
    EXPECT_EQ(api().PublishCommonMessage(pub_, c.record, c.json), c.result);
    if (c.error != nullptr) {
      auto errors = LogCapture::Lines();
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back().level, 4);
      EXPECT_THAT(errors.back().text, HasSubstr(std::string("DDS_PublishCommonMessage: ") + c.error));
    }
    // Refused cases do not raise the expected count, which therefore follows the messages really
    // published.
    if (c.arrives == nullptr) continue;
    // Messages arrive in order, so a case that publishes nothing shows as no extra message.
    auto got = received_.Wait(++expected_count);
    ASSERT_EQ(got.size(), expected_count);
    EXPECT_EQ(got.back().json, c.arrives);
    EXPECT_EQ(got.back().message, c.message);
  }
  // Checks once more at the end that no refused case was delivered after all.
  EXPECT_EQ(received_.Items().size(), expected_count);
}

TEST_F(PubSubTest, RecordFieldsAndPublishLines) {
  // The text looks like JSON but travels as a plain string: the message field returns it
  // unchanged, and the JSON form escapes its quotes.
  const DDS_CommonMessage record{1700000000123ull, 42, "{\"k\":1}"};
  ASSERT_EQ(api().PublishCommonMessage(pub_, &record, nullptr), 1);
  auto got = received_.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 42u);
  EXPECT_EQ(got[0].timestamp, 1700000000123ull);
  EXPECT_EQ(got[0].message, "{\"k\":1}");
  EXPECT_EQ(got[0].json, R"({"message":"{\"k\":1}","seq":42,"timestamp":1700000000123})");
  EXPECT_EQ(CountMessages("enter publish message: 42, 1700000000123, {\"k\":1}"), 1u);
  EXPECT_EQ(CountMessages("leave publish message: 42, 1700000000123, {\"k\":1}, return: 1"), 1u);
  EXPECT_TRUE(LogCapture::WaitFor("on_message_received: {\"k\":1}"));
}

TEST_F(PubSubTest, RecordsThatCannotBePublished) {
  // Numbers alone are not enough: a record without a text pointer is refused.
  const DDS_CommonMessage no_text{1, 2, nullptr};
  EXPECT_EQ(api().PublishCommonMessage(pub_, &no_text, nullptr), 0);
  // A text holding a NUL cannot come through the record; the JSON form can carry one.
  EXPECT_EQ(api().PublishCommonMessage(pub_, nullptr, R"({"message":"a\u0000b"})"), 0);
  // The value of the return code is left open; the test relies only on the write being reported as
  // failed.
  EXPECT_THAT(Messages(), ::testing::Contains(HasSubstr(
      "Failed to write message to DDS topic: " + topic_ + ", return_code: ")));
  EXPECT_THAT(Messages(), ::testing::Contains(HasSubstr("serialized_size: 24, matched_subscribers: 1")));
}

TEST_F(PubSubTest, TextThatIsNoUtf8ArrivesReplaced) {
  // The byte ff cannot occur in UTF-8. The message field keeps it as sent, while the JSON form
  // carries the replacement character, bytes ef bf bd. The second message shows that delivery goes
  // on afterwards.
  const DDS_CommonMessage record{0, 1, "ok\xff"};
  ASSERT_EQ(api().PublishCommonMessage(pub_, &record, nullptr), 1);
  ASSERT_EQ(api().PublishCommonMessage(pub_, nullptr, R"({"seq":2})"), 1);
  auto got = received_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "ok\xff");
  EXPECT_EQ(got[0].json, "{\"message\":\"ok\xef\xbf\xbd\",\"seq\":1,\"timestamp\":0}");
  EXPECT_EQ(got[1].seq, 2u);
}

TEST_F(PubSubTest, MatchAndUnmatchAreCounted) {
  EXPECT_EQ(CountMessages("DDS Subscriber matched with publisher, 0 -> 1"), 1u);
  // Fast DDS 2.9 does not give the matched endpoint's data.
  EXPECT_EQ(CountMessages("Failed to get matched subscription data, return code: 2"), 1u);
  // Joins the fixture's subscriber on the same topic, which takes the publisher's count from 1 to
  // 2 and, after the destroy, back to 1.
  void* second = api().CreateCommonSubscriber(topic_.c_str(), kDomain, nullptr, nullptr);
  ASSERT_EQ(api().InitCommonSubscriber(second), 1);
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 1 -> 2"));
  api().DestroyCommonSubscriber(second);
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher unmatched with subscriber, 2 -> 1"));
  // A failed write reports the subscriber still matched.
  EXPECT_EQ(api().PublishCommonMessage(pub_, nullptr, R"({"message":"a\u0000"})"), 0);
  EXPECT_THAT(Messages(), ::testing::Contains(HasSubstr("matched_subscribers: 1")));
}

TEST_F(PubSubTest, TwoSubscribersOfOneTopicGetEverySample) {
  // Declared in the test body, so it outlives the subscriber destroyed at the end, which holds its
  // address.
  CommonReceiver second_received;
  void* second = api().CreateCommonSubscriber(topic_.c_str(), kDomain, &OnCommon, &second_received);
  ASSERT_EQ(api().InitCommonSubscriber(second), 1);
  // Without this wait the first messages could go out before the second subscriber is known, and
  // it would receive fewer than five.
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 1 -> 2"));
  for (int i = 1; i <= 5; ++i) {
    const std::string json = R"({"seq":)" + std::to_string(i) + "}";
    ASSERT_EQ(api().PublishCommonMessage(pub_, nullptr, json.c_str()), 1);
  }
  for (CommonReceiver* r : {&received_, &second_received}) {
    auto got = r->Wait(5);
    ASSERT_EQ(got.size(), 5u);
    // Checks order as well as number: both receivers must hold seq 1 to 5 as published.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].seq, i + 1);
  }
  api().DestroyCommonSubscriber(second);
}

TEST_F(PubSubTest, SubscriberWithoutCallbackOnlyLogs) {
  // A null callback is accepted; the sample is then logged and handed to nobody.
  void* silent = api().CreateCommonSubscriber(topic_.c_str(), kDomain, nullptr, nullptr);
  ASSERT_EQ(api().InitCommonSubscriber(silent), 1);
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 1 -> 2"));
  ASSERT_EQ(api().PublishCommonMessage(pub_, nullptr, R"({"message":"quiet"})"), 1);
  // Only the fixture's subscriber has a receiver, so one item arrives although two subscribers get
  // the sample.
  ASSERT_EQ(received_.Wait(1).size(), 1u);
  // One line from each subscriber.
  EXPECT_TRUE(LogCapture::WaitFor("on_message_received: quiet", 2));
  api().DestroyCommonSubscriber(silent);
}

TEST_F(CApiTest, AudioMessages) {
  AudioReceiver received;
  void* sub = api().CreateAudioSubscriber(topic_.c_str(), kDomain, &OnAudio, &received);
  void* pub = api().CreateAudioPublisher(topic_.c_str(), kDomain);
  ASSERT_EQ(api().InitAudioSubscriber(sub), 1);
  ASSERT_EQ(api().InitAudioPublisher(pub), 1);
  ASSERT_TRUE(LogCapture::WaitFor("DDS Publisher matched with subscriber, 0 -> 1"));

  std::vector<uint8_t> payload(3000);
  // The values differ from one position to the next and wrap at 256, for example index 37 gives
  // 259, stored as 3. A shifted or shortened payload would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // The first field comes back as value0 and the next seven as params in the same order; distinct
  // numbers expose any mix-up.
  DDS_AudioMessage m{9, 1, 2, 3, 4, 5, 6, 7, payload.data(), static_cast<int32_t>(payload.size())};
  ASSERT_EQ(api().PublishAudioMessage(pub, &m), 1);
  // A null payload is valid as long as its length is 0, and it arrives as an empty one.
  DDS_AudioMessage empty{10, 0, 0, 0, 0, 0, 0, 0, nullptr, 0};
  ASSERT_EQ(api().PublishAudioMessage(pub, &empty), 1);

  // Refused for its length although the pointer is good; the next record is refused for the
  // opposite reason, a length of 4 without data.
  DDS_AudioMessage negative{11, 0, 0, 0, 0, 0, 0, 0, payload.data(), -1};
  DDS_AudioMessage null_payload{12, 0, 0, 0, 0, 0, 0, 0, nullptr, 4};
  EXPECT_EQ(api().PublishAudioMessage(pub, &negative), 0);
  EXPECT_EQ(api().PublishAudioMessage(pub, &null_payload), 0);
  EXPECT_EQ(api().PublishAudioMessage(pub, nullptr), 0);
  EXPECT_EQ(CountMessages("audioMsg is NULL"), 1u);

  auto got = received.Wait(2);
  // The records numbered 11 and 12 must not show up among the two received.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value0, 9u);
  EXPECT_EQ(got[0].params, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(got[0].payload, payload);
  EXPECT_EQ(got[1].value0, 10u);
  EXPECT_TRUE(got[1].payload.empty());
  EXPECT_TRUE(LogCapture::WaitFor("on_message_received: 10"));
  api().DestroyAudioPublisher(pub);
  api().DestroyAudioSubscriber(sub);
}

}  // namespace
