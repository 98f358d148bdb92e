// The client and the service of the library in one process: request bookkeeping of the service,
// matching of replies in the client, and the callback text of RobotService.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "DDSExport.h"
#include "dds_log.hpp"
#include "ddsrpcClient.hpp"
#include "ddsrpcService.hpp"
#include "rpc_raw_peer.hpp"
#include "rpc_test_util.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace std::chrono_literals;
using rpctest::LibraryLog;
using rpctest::RawPeer;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// Longer before the match checks than the real 1 s, since a parallel test run can slow
// discovery down; no pause behind them.
const FastDDSRPCClient::Timing kQuickInit{std::chrono::milliseconds(2500),
                                          std::chrono::milliseconds(0)};

TaskRequestType Request(const std::string& task_data) {
  TaskRequestType r;
  r.taskData(task_data);
  return r;
}

// Answers with the request's taskData; "boom" fails, "sleep:<ms>" takes that long.
TaskReplyType Echo(const TaskRequestType& request) {
  const std::string& data = request.taskData();
  if (data == "boom") throw std::runtime_error("boom");
  if (data.rfind("sleep:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(data.substr(6))));
  TaskReplyType reply;
  reply.taskResult(data);
  reply.header().serverId("echo");
  return reply;
}

class RpcService : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink(&LibraryLog::Sink);
    LibraryLog::Clear();
  }
  const std::string name_ = support::UniqueDdsName("rpc_service");
};

TEST_F(RpcService, ClientCallsAreAnsweredWhole) {
  TaskService service(&Echo);
  ASSERT_TRUE(service.init(name_));
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));

  for (const std::string& data : {std::string("{\"x\":1}"), std::string(),
                                 std::string(8000, 'k') + "end"}) {
    auto [ok, reply] = client.call(Request(data), TaskReplyType(), 5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(reply.taskResult(), data);
    EXPECT_EQ(reply.header().serverId(), "echo");
  }
}

TEST_F(RpcService, FailingHandlerGetsNoReplyAndTheServiceGoesOn) {
  TaskService service(&Echo);
  ASSERT_TRUE(service.init(name_));
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));

  TaskReplyType untouched;
  untouched.taskResult("as passed in");
  auto [failed, kept] = client.call(Request("boom"), untouched, 1);
  EXPECT_FALSE(failed);
  EXPECT_EQ(kept.taskResult(), "as passed in");
  EXPECT_EQ(LibraryLog::Count(4, name_ + ": Handler exception (async): boom"), 1u);

  auto [ok, reply] = client.call(Request("after"), TaskReplyType(), 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply.taskResult(), "after");
  EXPECT_EQ(LibraryLog::Count(3, name_ + ": Completed response not found in progress map"), 0u);
}

// Requests are told apart by their sample identity, not by their source time stamps.
TEST_F(RpcService, RequestsWithOneSourceTimestampGetAReplyEach) {
  TaskService service(&Echo);
  ASSERT_TRUE(service.init(name_));
  RawPeer peer(name_);
  ASSERT_TRUE(peer.WaitForService(5s));

  const eprosima::fastrtps::Time_t stamp(1700000000, 5);
  std::map<std::string, rtps::SampleIdentity> sent;
  for (const char* data : {"first", "second"}) {
    TaskRequestType request = Request(data);
    ASSERT_EQ(peer.writer()->write_w_timestamp(&request, fdds::HANDLE_NIL, stamp),
              ReturnCode_t::RETCODE_OK);
  }
  std::map<std::string, int> replies;
  while (auto got = peer.Take(3s)) ++replies[got->first.taskResult()];
  EXPECT_EQ(replies, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
}

// Requests written before the service existed are kept by the requester's writer and served
// once the service comes.
TEST_F(RpcService, RequestsWaitingBeforeTheServiceStartsAreServed) {
  RawPeer peer(name_);
  peer.Send("waiting 1");
  peer.Send("waiting 2");
  TaskService service(&Echo);
  ASSERT_TRUE(service.init(name_));
  std::map<std::string, int> replies;
  while (auto got = peer.Take(3s)) ++replies[got->first.taskResult()];
  EXPECT_EQ(replies, (std::map<std::string, int>{{"waiting 1", 1}, {"waiting 2", 1}}));
}

// Requests keep arriving while the service takes the ones that were waiting: taking those must
// not lock against the DDS callback that delivers the new ones (under ThreadSanitizer a lock
// order inversion is reported even when no deadlock happens in this run). The requester is a
// process of its own: in this one, Fast DDS would hand the buffers of the reply topic's payload
// pool between its reader and the service's writer unseen by ThreadSanitizer.
TEST_F(RpcService, StartsAgainAndAgainWhileRequestsFlood) {
  support::ChildProcess peer({QUORREL_RAW_PEER_PATH, "flood", name_});
  ASSERT_TRUE(peer.WaitForLine([](const std::string& l) { return l == "FLOODING"; }, 30s));
  for (int round = 0; round < 4; ++round) {
    const std::string server = "round " + std::to_string(round);
    auto service = std::make_unique<TaskService>([&](const TaskRequestType& request) {
      TaskReplyType reply = Echo(request);
      reply.header().serverId(server);
      return reply;
    });
    std::promise<bool> started;
    std::future<bool> init = started.get_future();
    std::thread([&] { started.set_value(service->init(name_)); }).detach();
    if (init.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "init did not return in round " << round;
      std::abort();  // its threads are locked for good: nothing can be torn down
    }
    ASSERT_TRUE(init.get());
    EXPECT_TRUE(peer.WaitForLine([&](const std::string& l) { return l == "REPLY " + server; }, 5s))
        << server;
    std::this_thread::sleep_for(100ms);
    service.reset();
  }
  peer.CloseStdin();
  EXPECT_EQ(peer.Wait(20s), 0);
}

TEST_F(RpcService, RequestThatCannotBeWrittenFailsAtOnce) {
  std::atomic<int> handled{0};
  TaskService service([&](const TaskRequestType& r) {
    ++handled;
    return Echo(r);
  });
  ASSERT_TRUE(service.init(name_));
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));

  const auto start = std::chrono::steady_clock::now();
  auto [ok, reply] = client.call(Request(std::string("a\0b", 3)), TaskReplyType(), 5);
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(handled, 0);
}

TEST_F(RpcService, DestroyWaitsForRunningHandlersAndSendsNoReply) {
  std::atomic<bool> finished{false};
  auto service = std::make_unique<TaskService>([&](const TaskRequestType& r) {
    TaskReplyType reply = Echo(r);
    finished = true;
    return reply;
  });
  ASSERT_TRUE(service->init(name_));
  FastDDSRPCClient client(kQuickInit);
  ASSERT_TRUE(client.init(name_));

  std::thread caller([&] {
    auto [ok, reply] = client.call(Request("sleep:700"), TaskReplyType(), 3);
    EXPECT_FALSE(ok);
  });
  ASSERT_TRUE(LibraryLog::WaitFor(1, name_ + ": Handler scheduled"));
  service.reset();
  EXPECT_TRUE(finished);
  caller.join();
  EXPECT_EQ(LibraryLog::Count(1, name_ + ": send_reply ret=0"), 0u);
}

// The C layer still answers with a text when a reply holds bytes that are not UTF-8.
TEST_F(RpcService, ReplyTextReplacesBytesThatAreNotUtf8) {
  TaskService service([](const TaskRequestType&) {
    TaskReplyType reply;
    reply.taskResult("ok\xff");
    reply.header().error().message("\xc3");
    return reply;
  });
  ASSERT_TRUE(service.init(name_));
  void* client = DDS_CreateRpcClient(name_.c_str());
  ASSERT_NE(client, nullptr);
  char* text = DDS_SendRpcRequest(client, "{}");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text,
               "{\"code\":0,\"message\":\"\xef\xbf\xbd\",\"result\":true,\"serverId\":\"\","
               "\"taskResult\":\"ok\xef\xbf\xbd\",\"timestamp\":0}");
  DDS_Free(text);
  DDS_DestroyRpcClient(client);
}

TEST(RobotServiceText, RequestTextHasSortedKeysAndKeepsNonAscii) {
  struct Case {
    TaskRequestType request;
    std::string text;
  };
  TaskRequestType full;
  full.header().clientId("tolvane");
  full.header().timestamp(1700000000123ULL);
  full.header().serviceName("tolvane_nav");
  full.header().data("{}");
  full.header().async(true);
  full.taskData("{\"名\":\"<a&b>\"}\n");
  const Case cases[] = {
      {TaskRequestType(),
       R"({"async":false,"clientId":"","data":"","serviceName":"","taskData":"","timestamp":0})"},
      {full,
       R"({"async":true,"clientId":"tolvane","data":"{}","serviceName":"tolvane_nav",)"
       R"("taskData":"{\"名\":\"<a&b>\"}\n","timestamp":1700000000123})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RobotService::request_text(c.request), c.text);
}

TEST(RobotServiceText, RequestThatIsNotUtf8NeverReachesTheCallback) {
  static std::atomic<int> calls{0};
  RobotService robot([](const char*, void*) -> BOOL { return ++calls, 1; }, nullptr);
  EXPECT_THROW(robot.handle_request(Request("\xff\xfe")), std::exception);
  EXPECT_EQ(calls, 0);
  robot.handle_request(Request("fine"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
