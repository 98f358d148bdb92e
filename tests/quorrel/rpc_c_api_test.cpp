// The request/reply C functions of the shared library, loaded with dlopen as the agent loads
// it, against services in another process (robot_peer) and in this one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc_test_util.hpp"
#include "support/dds_env.hpp"
#include "support/robot_peer.hpp"

namespace {

using nlohmann::json;
using rpctest::LibraryLog;
using rpctest::RpcApi;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Send results are compared with this as plain text, so the key order and the missing spaces
// matter as much as the values.
constexpr const char* kEmptyReply =
    R"({"code":0,"message":"","result":true,"serverId":"","taskResult":"","timestamp":0})";
// Differs from the empty reply only in result. The code stays 0 when no reply came, so result is
// the one field that tells the two apart.
constexpr const char* kNoReply =
    R"({"code":0,"message":"","result":false,"serverId":"","taskResult":"","timestamp":0})";
constexpr const char* kParseFailure = R"({"code":1000,"message":"failed to parse json","result":false})";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client handle destroyed with the test. The client sees a service only when discovery
// has matched them by its checks about 1 s after start; on a machine loaded by a parallel
// test run that can take longer, so creation is tried up to three times.
class Client {
 public:
  // Stops at the first handle it gets. After three failed attempts the handle stays null, which is
  // why tests check get() before they send. An attempt without a service takes about three
  // seconds, so a constructor that fails takes about nine.
  explicit Client(const std::string& service) {
    for (int attempt = 0; attempt < 3 && handle_ == nullptr; ++attempt) {
      handle_ = RpcApi::Get().create_client(service.c_str());
    }
  }
  // The handle may still be null here, which destroy_client accepts.
  ~Client() { RpcApi::Get().destroy_client(handle_); }
  void* get() const { return handle_; }
  std::string Send(const std::string& request) const {
    return RpcApi::Get().Send(handle_, request.c_str());
  }

 private:
  void* handle_ = nullptr;
};

// Builds the peer's script. For mode "c" and service "s" with {"delayMs": 1500} it gives
// {"mode":"c","services":{"s":{"delayMs":1500}}}.
json Script(const std::string& mode, const std::string& service, json replies) {
  return {{"mode", mode}, {"services", {{service, std::move(replies)}}}};
}

class RpcCApi : public ::testing::Test {
 protected:
  // The tests expect exact numbers of log lines, so lines left by an earlier test, or written
  // while the library is first fetched, must be gone before the body runs.
  void SetUp() override {
    RpcApi::Get();
    LibraryLog::Clear();
  }
  // GoogleTest builds a new fixture for each test, so the name is made anew each time. Peer and
  // client must both use it, or they do not find each other.
  const std::string service_ = support::UniqueDdsName("rpc_capi");
};

TEST_F(RpcCApi, CallIsAnsweredByTheServiceOfTheCInterface) {
  support::RobotPeer peer(Script("c", service_, json::object()));
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);
  EXPECT_EQ(LibraryLog::Count(1, "FastDDSRPCClient initialized: " + service_), 1u);

  // taskData is itself JSON text, with escaped quotes, a non-ASCII letter and "<". If any step
  // escaped it again or changed its encoding, the comparisons below would fail.
  const std::string request =
      R"({"clientId":"tolvane","serviceName":"tolvane_nav","timestamp":1700000000123,)"
      R"("data":"{}","async":false,"taskData":"{\"x\":\"é<\"}","timeout":5})";
  EXPECT_EQ(client.Send(request), kEmptyReply);
  EXPECT_EQ(LibraryLog::Count(1, "json: " + request), 1u);
  EXPECT_EQ(LibraryLog::Count(1, std::string("leave result: ") + kEmptyReply), 1u);

  ASSERT_TRUE(peer.WaitForRequests(1, 5s));
  // The whole object is compared, so this also shows that timeout is not passed on to the service.
  const json expected = {{"service", service_},         {"async", false},
                         {"clientId", "tolvane"},       {"data", "{}"},
                         {"serviceName", "tolvane_nav"}, {"taskData", "{\"x\":\"é<\"}"},
                         {"timestamp", 1700000000123ULL}};
  EXPECT_EQ(peer.Requests().at(0), expected);
  EXPECT_EQ(peer.Stop(), 0);
}

TEST_F(RpcCApi, NoServiceGivesNoHandleAfterAboutThreeSeconds) {
  const auto start = Clock::now();
  // Called directly and not through Client, whose repeated attempts would multiply both the time
  // measured and the log lines counted below.
  void* client = RpcApi::Get().create_client(service_.c_str());
  const double took = SecondsSince(start);
  EXPECT_EQ(client, nullptr);
  // The lower limit shows that creation waits for a service instead of failing at once; the upper
  // one leaves room for a loaded machine.
  EXPECT_GT(took, 2.5);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(LibraryLog::Count(4, "Requester matched timeout: " + service_), 1u);
  EXPECT_EQ(LibraryLog::Count(4, "failed to init client: " + service_), 1u);
  EXPECT_EQ(LibraryLog::Count(1, "shutdown rpc client: " + service_), 1u);
}

TEST_F(RpcCApi, ReplyLaterThanTheTimeOutGivesResultFalse) {
  support::RobotPeer peer(Script("c", service_, {{"delayMs", 2500}}));
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);
  // Creating the client may have taken failed attempts, which log under 4 too. Without clearing
  // here they would break the zero count at the end.
  LibraryLog::Clear();

  const auto start = Clock::now();
  EXPECT_EQ(client.Send(R"({"taskData":"slow","timeout":1})"), kNoReply);
  const double took = SecondsSince(start);
  // The call must last for its time-out of 1 s, yet end before the reply is due at 2.5 s; 2.4
  // keeps the upper limit below that.
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 2.4);
  EXPECT_EQ(LibraryLog::Count(4, ""), 0u);
}

TEST_F(RpcCApi, RequestTextsAreReadKeyByKey) {
  support::RobotPeer peer(Script("c", service_, json::object()));
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);

  struct Case {
    const char* request;
    const char* reply;
  };
  // A known key with a value of the wrong type, null included, fails the whole request just as
  // malformed text does. None of these may reach the service, since the requests compared further
  // down are counted from index 0.
  const Case failures[] = {
      {"not json", kParseFailure},
      {R"({"timeout":"10"})", kParseFailure},
      {R"({"data":5})", kParseFailure},
      {R"({"async":1})", kParseFailure},
      {R"({"clientId":null})", kParseFailure},
      {R"({"timestamp":"1"})", kParseFailure},
      {R"({} // no comments)", kParseFailure},
  };
  for (const Case& c : failures) {
    LibraryLog::Clear();
    EXPECT_EQ(client.Send(c.request), c.reply) << c.request;
    EXPECT_EQ(LibraryLog::Count(4, std::string("failed to parse json: ") + c.request), 1u)
        << c.request;
  }
  EXPECT_EQ(RpcApi::Get().Send(client.get(), nullptr),
            R"({"code":1001,"message":"client or requestJson is NULL","result":false})");
  EXPECT_EQ(RpcApi::Get().Send(nullptr, "{}"), "<null>");
  EXPECT_EQ(LibraryLog::Count(4, "client is NULL"), 1u);

  // Valid requests: what the service receives.
  struct Sent {
    const char* request;
    json received;
  };
  const json defaults = {{"service", service_}, {"async", false}, {"clientId", ""},
                         {"data", ""},          {"serviceName", ""}, {"taskData", ""},
                         {"timestamp", 0}};
  // Copies the defaults and overwrites only the keys given, so each case below names just what
  // differs.
  auto with = [&](json changes) {
    json r = defaults;
    r.update(changes);
    return r;
  };
  // Valid JSON that is not an object counts as having no keys. Numbers are converted: 3.7 is cut
  // to 3, and -1 wraps to 2^64 - 1 in the unsigned timestamp. Unknown keys are ignored.
  const Sent valid[] = {
      {"[1,2]", defaults},
      {R"({"timeout":true,"timestamp":3.7})", with({{"timestamp", 3}})},
      {R"({"timestamp":-1,"async":true})",
       with({{"timestamp", 18446744073709551615ULL}, {"async", true}})},
      {R"({"clientId":"a","unknown":{"x":1},"taskData":"line\nnext"})",
       with({{"clientId", "a"}, {"taskData", "line\nnext"}})},
  };
  for (const Sent& s : valid) EXPECT_EQ(client.Send(s.request), kEmptyReply) << s.request;
  // Each Send returns only after its reply, so the requests arrive in array order and index i
  // matches on both sides. The peer is another process, so its record of them may lag behind the
  // replies.
  ASSERT_TRUE(peer.WaitForRequests(std::size(valid), 5s));
  const auto requests = peer.Requests();
  for (std::size_t i = 0; i < std::size(valid); ++i) {
    EXPECT_EQ(requests.at(i), valid[i].received) << valid[i].request;
  }
}

TEST_F(RpcCApi, ScriptedRepliesComeBackAsText) {
  // The first reply gives taskResult as an object, which reaches the caller as JSON text inside a
  // string. The second entry makes the peer stay silent, so that call runs into its time-out.
  const json replies = json::array({
      {{"code", 7},
       {"message", "电量低"},
       {"serverId", "robot-1"},
       {"timestamp", 42},
       {"taskResult", {{"pgmMapBase", "/maps/a.pgm"}}}},
      {{"reply", false}},
  });
  support::RobotPeer peer(Script("scripted", service_, replies));
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);

  // result is true despite code 7: it says that a reply came, not that the task succeeded.
  EXPECT_EQ(client.Send(R"({"clientId":"tolvane","taskData":"{\"opt\":\"Mapping_Stop\"}"})"),
            R"({"code":7,"message":"电量低","result":true,"serverId":"robot-1",)"
            R"("taskResult":"{\"pgmMapBase\":\"/maps/a.pgm\"}","timestamp":42})");
  EXPECT_EQ(client.Send(R"({"taskData":"again","timeout":1})"), kNoReply);

  ASSERT_TRUE(peer.WaitForRequests(2, 5s));
  const auto requests = peer.Requests();
  EXPECT_EQ(requests.at(0).at("taskData"), "{\"opt\":\"Mapping_Stop\"}");
  EXPECT_EQ(requests.at(1).at("taskData"), "again");
}

TEST_F(RpcCApi, LateReplyIsNotTakenByTheNextCall) {
  const json replies = json::array({
      {{"taskResult", "first"}, {"delayMs", 2000}},
      {{"taskResult", "second"}},
      {{"taskResult", "third"}},
  });
  support::RobotPeer peer(Script("scripted", service_, replies));
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);

  EXPECT_EQ(json::parse(client.Send(R"({"taskData":"1","timeout":1})")).at("result"), false);
  EXPECT_EQ(json::parse(client.Send(R"({"taskData":"2","timeout":5})")).at("taskResult"), "second");
  // Call 1 gives up at about 1 s and its reply is due at about 2 s. Call 2 is answered in between,
  // so this sleep lasts until about 2.5 s and call 3 starts with the old reply already there.
  std::this_thread::sleep_for(1500ms);  // the reply "first" arrives meanwhile
  const json third = json::parse(client.Send(R"({"taskData":"3","timeout":5})"));
  EXPECT_EQ(third.at("result"), true);
  EXPECT_EQ(third.at("taskResult"), "third");
  EXPECT_EQ(LibraryLog::Count(3, "Dropped a reply to an earlier request: " + service_), 1u);
}

TEST_F(RpcCApi, OverlappingHandlersAreAnsweredInCompletionOrder) {
  const json replies = json::array({
      {{"taskResult", "slow"}, {"delayMs", 1500}},
      {{"taskResult", "fast"}},
  });
  support::RobotPeer peer(Script("scripted", service_, replies));
  Client first(service_);
  Client second(service_);
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);

  std::mutex mutex;
  std::vector<std::string> finished;
  // The lock is taken only after Send has returned, so the two calls can overlap and the vector
  // records the order in which they finish.
  auto call = [&](const Client& client, const char* request) {
    const std::string result = json::parse(client.Send(request)).at("taskResult");
    std::lock_guard lock(mutex);
    finished.push_back(result);
  };
  // Passed by std::cref because std::thread copies its arguments, and a copied Client would
  // destroy the same handle a second time.
  std::thread slow(call, std::cref(first), R"({"taskData":"a"})");
  // The script hands out replies in order of arrival, so "a" must have arrived before "b" is sent
  // to be the one that gets the slow reply.
  ASSERT_TRUE(peer.WaitForRequests(1, 5s));
  std::thread fast(call, std::cref(second), R"({"taskData":"b"})");
  fast.join();
  slow.join();
  // Handlers run one after the other would give "slow" first.
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(RpcCApi, ShutdownWhileHandlersRunEndsCleanly) {
  support::RobotPeer peer(Script("c", service_, {{"delayMs", 1500}}));
  Client first(service_);
  Client second(service_);
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);

  std::string replies[2];
  std::thread a([&] { replies[0] = first.Send(R"({"timeout":4})"); });
  std::thread b([&] { replies[1] = second.Send(R"({"timeout":4})"); });
  // Both callbacks must be running before the stop, or there would be nothing to wait for.
  ASSERT_TRUE(peer.WaitForRequests(2, 5s));
  const auto start = Clock::now();
  EXPECT_EQ(peer.Stop(), 0);
  // Each callback takes 1.5 s, and part of that has passed when the clock starts; 0.7 allows for
  // this.
  EXPECT_GT(SecondsSince(start), 0.7);  // the running callbacks were waited for
  a.join();
  b.join();
  // The callbacks were waited for, but their replies no longer reach the callers.
  EXPECT_EQ(replies[0], kNoReply);
  EXPECT_EQ(replies[1], kNoReply);
}

// Service and client in this process, both through the C interface.
TEST_F(RpcCApi, ServiceWithoutCallbackAnswersEveryRequestEmpty) {
  void* service = RpcApi::Get().create_service(service_.c_str(), nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  {
    // The inner block destroys the client before its service is destroyed.
    Client client(service_);
    ASSERT_NE(client.get(), nullptr);
    EXPECT_EQ(client.Send(R"({"taskData":"one"})"), kEmptyReply);
    EXPECT_EQ(client.Send(R"({"taskData":"two"})"), kEmptyReply);
  }
  EXPECT_EQ(RpcApi::Get().destroy_service(service), 1);
  EXPECT_EQ(RpcApi::Get().destroy_service(nullptr), 1);
  EXPECT_EQ(RpcApi::Get().destroy_client(nullptr), 1);
}

TEST_F(RpcCApi, DestroyingAServiceWaitsForItsRunningCallback) {
  // Written on the callback's thread and read on the test's, hence atomic. Declared before the
  // service so that it outlives every callback.
  struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
  } state;
  // A C function pointer cannot carry captures, so the state comes in through user_data.
  auto callback = [](const char*, void* user_data) -> BOOL {
    auto* s = static_cast<State*>(user_data);
    s->started = true;
    std::this_thread::sleep_for(800ms);
    s->finished = true;
    return 0;
  };
  void* service = RpcApi::Get().create_service(service_.c_str(), callback, &state);
  ASSERT_NE(service, nullptr);
  Client client(service_);
  ASSERT_NE(client.get(), nullptr);

  std::string reply;
  std::thread caller([&] { reply = client.Send(R"({"timeout":3})"); });
  while (!state.started) std::this_thread::sleep_for(5ms);
  // The callback has started and sleeps for 800 ms, so this call comes in the middle of it.
  // finished can be true right afterwards only if the destruction waited.
  RpcApi::Get().destroy_service(service);
  EXPECT_TRUE(state.finished);
  caller.join();
  EXPECT_EQ(reply, kNoReply);
}

TEST_F(RpcCApi, NullServiceNamesMakeNothing) {
  EXPECT_EQ(RpcApi::Get().create_client(nullptr), nullptr);
  EXPECT_EQ(RpcApi::Get().create_service(nullptr, nullptr, nullptr), nullptr);
  // The null name is logged as the text "(null)", and only once for each call.
  EXPECT_EQ(LibraryLog::Count(4, "failed to init client: (null)"), 1u);
  EXPECT_EQ(LibraryLog::Count(4, "failed to init service: (null)"), 1u);
}

}  // namespace
