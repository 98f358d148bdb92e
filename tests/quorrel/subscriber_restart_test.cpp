// A publisher of the library writing to a subscriber that another program makes with plain Fast
// DDS (the default profile's transports, shared memory included) while that program crashes
// (SIGKILL) and starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorrel/quorrel_api.hpp"
#include "restarting_peer.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace quorrel_test;
using namespace std::chrono_literals;
using support::ChildProcess;

constexpr uint32_t kDomain = 184;
constexpr const char* kSample = "SAMPLE ";

class SubscriberRestart : public ::testing::Test {
 protected:
  static const QuorrelApi& api() { return QuorrelApi::Get(); }

  // A new instance of the subscriber, its reader made once this returns.
  std::unique_ptr<ChildProcess> Start() {
    return StartPeer({PLAIN_SUBSCRIBER_PATH, "--work-ms", "50", std::to_string(kDomain), topic_});
  }

  const std::string topic_ = support::UniqueDdsName("sub_restart");
};

// Each crash leaves the crashed instance's shared-memory ports behind, and the instance that
// starts next makes them again under the same names. The subscriber is killed while its
// listener works on a sample. Every new instance must receive what is written after it is ready.
TEST_F(SubscriberRestart, EveryInstanceAfterACrashReceivesTheNextSamples) {
  constexpr int kRestarts = 8;
  std::unique_ptr<void, decltype(api().DestroyCommonPublisher)> pub(
      api().CreateCommonPublisher(topic_.c_str(), kDomain), api().DestroyCommonPublisher);
  ASSERT_EQ(api().InitCommonPublisher(pub.get()), 1);
  auto peer = Start();

  std::atomic<int> last_sent{0};
  std::jthread writer([&](std::stop_token stop) {
    for (int n = 1; !stop.stop_requested(); ++n) {
      const std::string json = R"({"message":"m","seq":)" + std::to_string(n) + "}";
      EXPECT_EQ(api().PublishCommonMessage(pub.get(), nullptr, json.c_str()), 1);
      last_sent = n;
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(WaitForNumberFrom(*peer, kSample, 1, 5s)) << "the first instance received nothing";

  for (int restart = 0; restart < kRestarts; ++restart) {
    // Killed while its listener works on the sample it has just printed.
    ASSERT_TRUE(WaitForNumberFrom(*peer, kSample, last_sent + 1, 5s));
    peer.reset();
    // Down for a while, as a program that its supervisor starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (restart * 211) % 500));
    peer = Start();
    if (!WaitForNumberFrom(*peer, kSample, last_sent + 1, 5s)) {
      ADD_FAILURE() << "instance " << restart + 1 << " received nothing within 5 s of being ready";
      break;
    }
  }
}

}  // namespace
