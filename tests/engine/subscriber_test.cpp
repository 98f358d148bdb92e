// Common subscribers of the bridge on the real libQuorrel, fed by engine_probe from another
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/loader.hpp"
#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "tovra/json.hpp"

namespace engine_test {
namespace {

// A publisher in another process feeds subscribers made through the shared engine, and the tests
// read the messages from the queue C of each topic. A message is logged by the listener before it
// is queued, and the tests use those log lines to tell how far the listener has come. Publishing
// is awaited with WaitMatched after the subscriber exists. Destroying a topic closes its queue but
// leaves what was already queued for the reader.
constexpr std::uint32_t kDomain = 73;

class SubscriberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qos_ = std::make_unique<support::QosProfilesInstalled>(); }
  static void TearDownTestSuite() { qos_.reset(); }

  std::shared_ptr<dds::DDSTopic> Subscribe(const std::string& topic) {
    auto made = LoadedEngine().CreateCommonSubscriber(topic, kDomain);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? *made : nullptr;
  }

  // Static because the suite's set-up and tear-down are static: one installation serves all tests
  // of the suite and is released after the last of them.
  static std::unique_ptr<support::QosProfilesInstalled> qos_;
};

std::unique_ptr<support::QosProfilesInstalled> SubscriberTest::qos_;

// A text that does not parse fails the test without ending it, and the caller goes on with a
// default Value.
tovra::Value Parse(const std::string& text) {
  auto value = tovra::ToInterface(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : tovra::Value();
}

TEST_F(SubscriberTest, ReceivesWhatAnotherProcessPublishes) {
  support::LogCapture log;
  const std::string name = support::UniqueDdsName("engine_sub");
  auto topic = Subscribe(name);
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->Type, dds::DDSTypeSubscriber);
  EXPECT_EQ(topic->DomainId, kDomain);

  ProbePublisher publisher(kDomain, {name});
  ASSERT_TRUE(publisher.WaitMatched());
  // Sequence numbers must be above 0 and strictly rising, but gaps pass, so the first message
  // received need not be the first one published.
  double last_seq = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> text = topic->C.PopFor(20s);
    ASSERT_TRUE(text.has_value()) << "message " << i;
    EXPECT_EQ(log.Count("common message: " + *text), 1u);
    tovra::Value msg = Parse(*text);
    ASSERT_TRUE(msg.is_object());
    EXPECT_EQ(msg.size(), 3u) << *text;
    EXPECT_GT(msg["seq"].get<double>(), last_seq);
    last_seq = msg["seq"].get<double>();
    EXPECT_GT(msg["timestamp"].get<double>(), 0);
    // The message field is itself JSON text inside the JSON message, so it takes a second parse to
    // reach the topic.
    tovra::Value inner = Parse(msg["message"].get<std::string>());
    EXPECT_EQ(inner["topic"], name);
  }

  EXPECT_TRUE(LoadedEngine().DestroyCommonSubscriber(topic));
  EXPECT_FALSE(LoadedEngine().DestroyCommonSubscriber(topic));
  // The reader sees the end once it has taken what was left.
  while (topic->C.PopFor(1s)) {
  }
  EXPECT_TRUE(topic->C.Closed());
}

TEST_F(SubscriberTest, EachSubscriberGetsOnlyItsOwnTopic) {
  const std::string names[] = {support::UniqueDdsName("engine_a"), support::UniqueDdsName("engine_b")};
  std::shared_ptr<dds::DDSTopic> topics[] = {Subscribe(names[0]), Subscribe(names[1])};
  ASSERT_NE(topics[0], nullptr);
  ASSERT_NE(topics[1], nullptr);
  EXPECT_NE(topics[0]->Id, topics[1]->Id);

  ProbePublisher publisher(kDomain, {names[0], names[1]});
  ASSERT_TRUE(publisher.WaitMatched());
  // The first queue is read to its third message before the second is touched; the second topic's
  // messages wait in their own queue meanwhile.
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 3; ++i) {
      std::optional<std::string> text = topics[t]->C.PopFor(20s);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(Parse(Parse(*text)["message"].get<std::string>())["topic"], names[t]);
    }
  }
  for (auto& topic : topics) EXPECT_TRUE(LoadedEngine().DestroyCommonSubscriber(topic));
}

TEST_F(SubscriberTest, DestroyReturnsWhileTheListenerWaitsOnAFullQueue) {
  support::LogCapture log;
  const std::string name = support::UniqueDdsName("engine_full");
  auto topic = Subscribe(name);
  ASSERT_NE(topic, nullptr);
  ProbePublisher publisher(kDomain, {name});
  ASSERT_TRUE(publisher.WaitMatched());

  // Ten messages queued and an eleventh holding the listener thread.
  auto received = [&] {
    auto all = log.Messages();
    return std::count_if(all.begin(), all.end(), [&](const std::string& m) {
      return m.starts_with("common message: ") && m.find(name) != std::string::npos;
    });
  };
  // Eleven log lines with only ten messages in the queue mean that the listener has logged the
  // eleventh and is stuck handing it over.
  ASSERT_TRUE(support::WaitUntil([&] { return received() >= 11; }, 20s));
  EXPECT_EQ(topic->C.Size(), 10u);

  // The thread shares ownership of the promise and is detached so that the test can give up after
  // 20 seconds. A future from std::async would block in its destructor, and a joinable thread
  // would have to be joined.
  auto destroyed = std::make_shared<std::promise<bool>>();
  std::future<bool> done = destroyed->get_future();
  std::thread([topic, destroyed] { destroyed->set_value(LoadedEngine().DestroyCommonSubscriber(topic)); }).detach();
  if (done.wait_for(20s) != std::future_status::ready) {
    // The stuck listener would hold the process at exit too.
    ADD_FAILURE() << "destroy hangs";
    // _Exit does not flush the streams, so the failure message has to be written out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_TRUE(done.get());

  int left = 0;
  while (topic->C.Pop()) ++left;
  // The eleventh message was let go by the destroy instead of being queued late. Pop ends the loop
  // once the closed queue is empty.
  EXPECT_EQ(left, 10);
}

TEST_F(SubscriberTest, MessageForAnUnknownIdIsDropped) {
  support::LogCapture log;
  // The callback is called directly with an id that no test here subscribed, so the log line is
  // the visible result.
  engine::goCommonMessageCallback(R"({"message":"x","seq":1,"timestamp":1})", 4242);
  EXPECT_EQ(log.Count("topic not found, id: 4242"), 1u);
}

}  // namespace
}  // namespace engine_test
