// A client of the library calling a robot service that another program serves with plain Fast
// DDS (the default profile's transports, shared memory included) while that program crashes
// (SIGKILL) and starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dds_log.hpp"
#include "ddsrpcClient.hpp"
#include "restarting_peer.hpp"
#include "rpc_test_util.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace std::chrono_literals;
using rpctest::LibraryLog;
using support::ChildProcess;

const FastDDSRPCClient::Timing kQuickInit{2500ms, 0ms};

TaskRequestType Request(int number) {
  TaskRequestType r;
  r.taskData(std::to_string(number));
  return r;
}

class ServiceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink(&LibraryLog::Sink);
    LibraryLog::Clear();
  }

  // A new instance of the service, serving once this returns.
  std::unique_ptr<ChildProcess> Start(bool silent = false) {
    std::vector<std::string> argv{PLAIN_RPC_SERVICE_PATH, name_};
    if (silent) argv.insert(argv.begin() + 1, "--silent");
    return quorrel_test::StartPeer(argv);
  }

  // Numbers of the requests an instance has taken so far.
  std::vector<int> Received(const ChildProcess& peer) const {
    return quorrel_test::NumbersAfter(peer, RequestPrefix());
  }

  // Waits until the instance has taken a request numbered at least `first`.
  bool WaitForRequestFrom(ChildProcess& peer, int first, std::chrono::milliseconds timeout) {
    return quorrel_test::WaitForNumberFrom(peer, RequestPrefix(), first, timeout);
  }

  std::string RequestPrefix() const { return "REQUEST " + name_ + " "; }

  const std::string name_ = support::UniqueDdsName("rpc_restart");
};

// Each crash leaves the crashed instance's shared-memory ports behind, and the instance that
// starts next makes them again under the same names. The service is killed while it handles a
// request. The client must reach every new instance, which is sent at most the one request that
// was waiting when its predecessor crashed.
TEST_F(ServiceRestart, EveryInstanceAfterACrashReceivesTheNextRequests) {
  constexpr int kRestarts = 8;
  auto peer = Start();
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));

  std::atomic<int> last_sent{0};
  std::jthread caller([&](std::stop_token stop) {
    for (int n = 1; !stop.stop_requested(); ++n) {
      last_sent = n;
      client.call(Request(n), TaskReplyType(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + (n * 73) % 200));
    }
  });

  std::set<int> received_before;
  for (int restart = 0; restart < kRestarts; ++restart) {
    for (int n : Received(*peer)) received_before.insert(n);
    peer.reset();
    // Down for a while, as a service that its supervisor starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (restart * 211) % 500));
    peer = Start();
    const int first = last_sent + 1;
    if (!WaitForRequestFrom(*peer, first, 5s)) {
      ADD_FAILURE() << "instance " << restart + 1 << " received no new request";
      break;
    }
    const auto received = Received(*peer);
    EXPECT_LE(std::count_if(received.begin(), received.end(),
                            [&](int n) { return received_before.contains(n); }),
              1)
        << "instance " << restart + 1 << " was sent requests an earlier one had";
  }
}

// Every call that has ended leaves the request writer's history: an instance that starts later
// is sent none of the requests an earlier one answered.
TEST_F(ServiceRestart, RestartedInstanceIsSentNoAnsweredRequest) {
  auto peer = Start();
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));
  for (int n = 1; n <= 5; ++n) {
    auto [ok, reply] = client.call(Request(n), TaskReplyType(), 5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply.taskResult(), std::to_string(n));
  }
  // A call that runs into its time-out ends as well.
  peer = Start(true);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(client.call(Request(6), TaskReplyType(), 1).first);

  peer.reset();
  peer = Start();
  auto [ok, reply] = client.call(Request(7), TaskReplyType(), 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply.taskResult(), "7");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Received(*peer), std::vector<int>{7});
}

// The request of a call still waiting stays with the writer, whether the crashed instance had
// taken it or no instance ran when it was written: the next instance is sent it (and nothing
// else) and answers it.
class WaitingCall : public ServiceRestart, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitingCall, GetsTheReplyOfTheNextInstance) {
  const bool written_while_down = GetParam();
  auto peer = Start(true);
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));
  const auto make_call = [&] {
    return std::async(std::launch::async, [&] { return client.call(Request(1), TaskReplyType(), 20); });
  };
  std::future<std::pair<bool, TaskReplyType>> call;
  if (written_while_down) {
    peer.reset();
    call = make_call();
  } else {
    call = make_call();
    ASSERT_TRUE(WaitForRequestFrom(*peer, 1, 5s));
    peer.reset();
  }
  std::this_thread::sleep_for(1s);
  peer = Start();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto [ok, reply] = call.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply.taskResult(), "1");
  EXPECT_EQ(Received(*peer), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Requests, WaitingCall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WrittenWhileNoInstanceRan" : "TakenByTheCrashedInstance";
                         });

}  // namespace
