// Creating and destroying topics through the bridge, against the scripted library.
#include <chrono>
#include <future>
#include <string>

#include "dds/topic.hpp"
#include "fake/fake_fixture.hpp"
#include "support/deadline.hpp"
#include "support/platform.hpp"

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;
using Made = tovra::Result<std::shared_ptr<dds::DDSTopic>>;

// Runs the same create and destroy checks over publishers, subscribers and clients, with Create
// and Destroy choosing the engine method for a Kind. Tests script failures and results through
// lib_, call the bridge, and compare the library's counters with what the bridge returned. The
// counters run on through a test, so the create tests measure them as differences from a value
// read beforehand. Failure counts are set back to zero after each create, because leftovers would
// fail the next one.
constexpr Kind kKinds[] = {kPublisher, kSubscriber, kClient};
// Indexed by the Kind value itself, so the order must follow the values of the enum and not just
// that of kKinds.
constexpr const char* kKindNames[] = {"publisher", "subscriber", "client"};
constexpr std::uint32_t kDomain = 42;

// Clients are created without a domain, which is why their topics are expected to have domain 0.
Made Create(engine::Engine& e, Kind kind, const std::string& name) {
  switch (kind) {
    case kPublisher: return e.CreateCommonPublisher(name, kDomain);
    case kSubscriber: return e.CreateCommonSubscriber(name, kDomain);
    case kClient: return e.CreateRpcClient(name);
  }
  return tovra::Fail("no such kind");
}

// The kind may differ from that of the topic, which lets a test try the wrong destroy on purpose.
bool Destroy(engine::Engine& e, Kind kind, const std::shared_ptr<dds::DDSTopic>& topic) {
  switch (kind) {
    case kPublisher: return e.DestroyCommonPublisher(topic);
    case kSubscriber: return e.DestroyCommonSubscriber(topic);
    case kClient: return e.DestroyRpcClient(topic);
  }
  return false;
}

using CreateTest = FakeBridge;

TEST_F(CreateTest, TriesThreeTimesWaitingAfterEveryFailure) {
  struct Case {
    int failures;
    int attempts;
    bool made;
  };
  // Two failures leave the third attempt to succeed; three use up all attempts. With five, the
  // bridge still stops after three, leaving two failures unused.
  const Case cases[] = {{0, 1, true}, {2, 3, true}, {3, 3, false}, {5, 3, false}};
  for (Kind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kKindNames[kind]) + " failing " + std::to_string(c.failures) + " times");
      lib_->failCreates = c.failures;
      const int before = lib_->creates[kind];
      const auto start = Clock::now();
      Made made = Create(engine_, kind, "create_case");
      const auto elapsed = Clock::now() - start;
      lib_->failCreates = 0;

      EXPECT_EQ(lib_->creates[kind] - before, c.attempts);
      // One wait after each failed attempt, the third included.
      EXPECT_GE(elapsed, std::min(c.failures, 3) * kRetryWait);
      ASSERT_EQ(made.has_value(), c.made);
      if (!c.made) {
        EXPECT_EQ(made.error().Text(), "topic not create");
        continue;
      }
      const dds::DDSTopic& topic = **made;
      // The cast holds only while Kind and dds::DDSType give the three families the same numbers.
      EXPECT_EQ(topic.Type, static_cast<dds::DDSType>(kind));
      EXPECT_EQ(topic.TopicName, "create_case");
      EXPECT_EQ(topic.DomainId, kind == kClient ? 0u : kDomain);
      EXPECT_NE(topic.P(), nullptr);
      EXPECT_TRUE(Destroy(engine_, kind, *made));
    }
  }
}

TEST_F(CreateTest, CancellationEndsTheAttemptsAndTheirWaits) {
  // Waits no test would sit out: only the cancellation ends them.
  engine::Engine slow({.RetryWait = 1h});
  slow.Init();
  ASSERT_TRUE(slow.IsInit());
  auto create = [&](Kind kind, const tovra::ContextPtr& ctx) {
    return kind == kClient ? slow.CreateRpcClient("cancel_case", ctx)
                           : slow.CreateCommonSubscriber("cancel_case", kDomain, ctx);
  };
  for (Kind kind : {kSubscriber, kClient}) {
    for (bool cancelledFirst : {true, false}) {
      SCOPED_TRACE(std::string(kKindNames[kind]) + (cancelledFirst ? ", cancelled first" : ", cancelled in a wait"));
      // A cancelled context stays cancelled, so each round needs a fresh one.
      const tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
      if (cancelledFirst) ctx->Cancel();
      // Far more failures than attempts, so no create can succeed and hide a missed cancellation.
      lib_->failCreates = 1000;
      const int before = lib_->creates[kind];
      std::future<Made> made = std::async(std::launch::async, create, kind, ctx);
      if (!cancelledFirst) {
        // Cancelled either way, so that the create ends.
        EXPECT_TRUE(support::WaitUntil([&] { return lib_->creates[kind] > before; })) << "no attempt began";
        ctx->Cancel();
      }
      // Nothing but the cancellation under test could end the create.
      ASSERT_TRUE(support::EndsWithin(made, 10s, "the create did not end at the cancellation"));
      lib_->failCreates = 0;
      const Made got = made.get();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "context canceled");
      // A context cancelled beforehand stops the create before it touches the library; one
      // cancelled in the wait has cost exactly one attempt.
      EXPECT_EQ(lib_->creates[kind] - before, cancelledFirst ? 0 : 1);
    }
  }
}

TEST_F(CreateTest, DestroyReleasesTheHandleOnce) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(kKindNames[kind]);
    Made made = Create(engine_, kind, "destroy_case");
    ASSERT_TRUE(made.has_value());
    const std::shared_ptr<dds::DDSTopic>& topic = *made;
    // A destroy of another family leaves the handle alone.
    for (Kind other : kKinds) {
      if (other != kind) {
        // The refusal must come before the handle is taken from the topic, or the right destroy
        // below would find nothing to release.
        EXPECT_FALSE(Destroy(engine_, other, topic));
      }
    }
    EXPECT_EQ(lib_->destroys[kind], 0);

    EXPECT_TRUE(Destroy(engine_, kind, topic));
    EXPECT_EQ(lib_->destroys[kind], 1);
    EXPECT_EQ(topic->P(), nullptr);
    EXPECT_TRUE(topic->C.Closed());

    // The first destroy took the handle out of the topic, so a second one returns false without
    // reaching the library.
    EXPECT_FALSE(Destroy(engine_, kind, topic));
    EXPECT_EQ(lib_->destroys[kind], 1);
    // Nothing reaches the library through a destroyed topic.
    EXPECT_FALSE(engine_.PublishCommonMessage(topic, "{}"));
    // Both calls are tried on every kind of topic. The bridge answers by itself, with false and
    // with code 2000, so the library's counters stay at zero through all rounds.
    EXPECT_EQ(engine_.SendRpcRequest(topic, "{}").Code, 2000);
    EXPECT_EQ(lib_->publishes, 0);
    EXPECT_EQ(lib_->calls, 0);
  }
}

TEST_F(CreateTest, PublishGivesTheLibrarysResult) {
  Made publisher = engine_.CreateCommonPublisher("publish_case", kDomain);
  ASSERT_TRUE(publisher.has_value());
  lib_->publishResult = 0;
  // A result of 0 comes back as false, but the message did reach the library and counts among the
  // two publishes.
  EXPECT_FALSE(engine_.PublishCommonMessage(*publisher, R"({"seq":1})"));
  lib_->publishResult = 1;
  EXPECT_TRUE(engine_.PublishCommonMessage(*publisher, R"({"seq":2})"));
  EXPECT_EQ(lib_->publishes, 2);
}

TEST_F(CreateTest, MessageDeliveredWhileTheSubscriberStartsIsKept) {
  const std::string early = R"({"message":"early","seq":1,"timestamp":2})";
  {
    // The lock ends with this block because the library takes the same mutex while it starts the
    // subscriber; holding it through the create would deadlock.
    std::lock_guard lock(lib_->mu);
    lib_->deliverAtInit = early;
  }
  Made subscriber = engine_.CreateCommonSubscriber("early_case", kDomain);
  ASSERT_TRUE(subscriber.has_value());
  // TryPop does not wait, so the message must already be in the queue when the create returns. The
  // library delivers it from inside its init function, before the caller has the topic.
  EXPECT_EQ((*subscriber)->C.TryPop(), early);
  EXPECT_EQ(dds::GetTopic().Get((*subscriber)->Id), *subscriber);

  EXPECT_TRUE(engine_.DestroyCommonSubscriber(*subscriber));
  // The registry must let go of a destroyed subscriber, although the test still holds the topic.
  EXPECT_EQ(dds::GetTopic().Get((*subscriber)->Id), nullptr);
}

}  // namespace
}  // namespace fake
