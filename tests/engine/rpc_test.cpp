// Request/reply clients of the bridge on the real libQuorrel against robot_peer, and the
// bridge without its library.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/dds_message.hpp"
#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/robot_peer.hpp"
#include "tovra/json.hpp"

namespace engine_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Scripted peers answer requests sent through the shared loaded engine, and the tests compare each
// reply with the script and with the requests the peer recorded. The path is the same throughout:
// a service name of its own for the test, a peer serving it, a client made for that name, then
// SendRpcRequest with the request as JSON text. The peer has to exist before the client, since
// creation fails for a service nobody serves. The last test makes an engine of its own and never
// calls Init on it.
json Script(const std::string& service, json replies) { return {{"services", {{service, std::move(replies)}}}}; }

std::string Request(const std::string& service, const std::string& data) {
  return tovra::ToString(app::DDSRpcRequest{
      .ClientId = "tolvane", .ServiceName = service, .Timestamp = 1700000000000, .Data = data, .Timeout = 20});
}

// A client made through the bridge; the library's match can take more than one attempt on a
// loaded machine, which the bridge's own attempts cover.
std::shared_ptr<dds::DDSTopic> Client(const std::string& service) {
  // The message after the check is evaluated only when the check fails, so error() is not touched
  // on success. A failed creation gives null, which the callers assert on before using the client.
  auto made = LoadedEngine().CreateRpcClient(service);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? *made : nullptr;
}

TEST(RpcTest, RequestIsAnsweredByThePeer) {
  const std::string service = support::UniqueDdsName("engine_rpc");
  support::RobotPeer peer(Script(service, {{"code", 7},
                                           {"message", "done"},
                                           {"serverId", "peer-1"},
                                           {"timestamp", 1234},
                                           {"taskResult", {{"ok", true}}}}));
  auto client = Client(service);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Type, dds::DDSTypeRpc);
  EXPECT_EQ(client->DomainId, 0u);

  app::DDSRpcResponse reply = LoadedEngine().SendRpcRequest(client, Request(service, "go"));
  EXPECT_TRUE(reply.Result);
  EXPECT_EQ(reply.Code, 7);
  EXPECT_EQ(reply.Message, "done");
  EXPECT_EQ(reply.ServerId, "peer-1");
  EXPECT_EQ(reply.Timestamp, 1234);
  // The script holds an object, while the reply carries it as compact JSON text.
  EXPECT_EQ(reply.TaskResult, R"({"ok":true})");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0]["clientId"], "tolvane");
  EXPECT_EQ(peer.Requests()[0]["data"], "go");

  EXPECT_TRUE(LoadedEngine().DestroyRpcClient(client));
  // The first destroy removed the client, so the second finds nothing. The request that follows is
  // answered by the bridge itself with code 2000, and the peer's count staying at 1 shows that
  // nothing was sent.
  EXPECT_FALSE(LoadedEngine().DestroyRpcClient(client));
  app::DDSRpcResponse after = LoadedEngine().SendRpcRequest(client, Request(service, "again"));
  EXPECT_FALSE(after.Result);
  EXPECT_EQ(after.Code, 2000);
  EXPECT_EQ(after.Message, "topic not create");
  EXPECT_EQ(after.TaskResult, "{}");
  EXPECT_EQ(peer.Requests().size(), 1u);
}

// The peer answers the first request slowly and the second at once: callers that waited on
// the client together would take each other's replies.
TEST(RpcTest, EachCallerGetsTheReplyToItsOwnRequest) {
  const std::string service = support::UniqueDdsName("engine_turns");
  support::RobotPeer peer(Script(service, json::array({{{"message", "first"}, {"delayMs", 500}},
                                                       {{"message", "second"}}})));
  auto client = Client(service);
  ASSERT_NE(client, nullptr);

  auto send = [&](const std::string& data) {
    return std::async(std::launch::async, [&, data] { return LoadedEngine().SendRpcRequest(client, Request(service, data)); });
  };
  auto a = send("a");
  // Once the peer has request a, its reply is still held back by the 500 ms delay, so b is sent
  // while a is waiting.
  ASSERT_TRUE(peer.WaitForRequests(1, 10s));
  auto b = send("b");
  const app::DDSRpcResponse replies[] = {a.get(), b.get()};

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string data = requests[i]["data"];
    // The peer gives its scripted replies in order of arrival, so the i-th request must have got
    // the i-th message. The data tells whose request it was: if requests[0] carries "a", then
    // replies[0] must say "first".
    const app::DDSRpcResponse& reply = replies[data == "a" ? 0 : 1];
    EXPECT_TRUE(reply.Result) << data;
    EXPECT_EQ(reply.Message, i == 0 ? "first" : "second") << "request " << data;
  }
  EXPECT_TRUE(LoadedEngine().DestroyRpcClient(client));
}

TEST(RpcTest, ServiceNobodyServesIsNotCreatedAfterThreeAttempts) {
  support::LogCapture log;
  const std::string service = support::UniqueDdsName("engine_nobody");
  auto made = LoadedEngine().CreateRpcClient(service);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "topic not create");
  auto lines = log.Messages();
  // Each attempt leaves one such line of the library in the log, so the count is the number of
  // attempts.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& m) {
                            return m.starts_with("dds: ") && m.ends_with("failed to init client: " + service);
                          }),
            3);
}

TEST(RpcTest, WithoutTheLibraryEveryCreateFailsAtOnce) {
  // A create that waited for even one retry would take at least these 30 seconds, so a total below
  // that for the three creates shows that none of them waited.
  const auto wait = 30s;
  engine::Engine unloaded({.RetryWait = wait});
  EXPECT_FALSE(unloaded.IsInit());
  const auto start = Clock::now();
  EXPECT_EQ(unloaded.CreateRpcClient("x").error().Text(), "quorrel not init");
  EXPECT_EQ(unloaded.CreateCommonSubscriber("x", 1).error().Text(), "quorrel not init");
  EXPECT_EQ(unloaded.CreateCommonPublisher("x", 1).error().Text(), "quorrel not init");
  EXPECT_LT(Clock::now() - start, wait);

  // Null topics are accepted here: the request gets the same code 2000 as one on a destroyed
  // client, and the other calls return false.
  EXPECT_EQ(unloaded.SendRpcRequest(nullptr, "{}").Code, 2000);
  EXPECT_FALSE(unloaded.PublishCommonMessage(nullptr, "{}"));
  EXPECT_FALSE(unloaded.DestroyRpcClient(nullptr));
  EXPECT_FALSE(unloaded.DestroyCommonSubscriber(nullptr));
  EXPECT_FALSE(unloaded.DestroyCommonPublisher(nullptr));
}

}  // namespace
}  // namespace engine_test
