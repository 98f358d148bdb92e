// The location relay: every message of the robot's location topic goes to the platform as an
// event whose data is the message's text.
#include <string>
#include <vector>

#include "nav_fixture.hpp"

namespace nav_test {
namespace {

// The configured domain, not the default one.
constexpr std::uint32_t kDomain = 74;

TEST_F(NavTest, EveryLocationMessageBecomesAnEvent) {
  support::QosProfilesInstalled qos;
  config::UpdateCfg([](config::Config& cfg) {
    cfg.DDS.DomainId = kDomain;
    return true;
  });
  ASSERT_TRUE(server->Run().has_value());
  engine_test::ProbePublisher publisher(kDomain, {locationName});
  ASSERT_TRUE(publisher.WaitMatched());

  const auto frames = Frames(3);
  ASSERT_GE(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const json event = json::parse(frames[i]);
    ASSERT_TRUE(event["data"].is_string()) << frames[i];
    const std::string text = event["data"];
    const json message = json::parse(text);
    // One event per message, in order: the publisher numbers them from 1.
    EXPECT_EQ(json::parse(message["message"].get<std::string>()), json({{"n", i + 1}, {"topic", locationName}}));
    EXPECT_EQ(frames[i], R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"","taskOpt":"","data":)" +
                             json(text).dump() + "}");
  }
  ctx->Cancel();
  EXPECT_TRUE(log.WaitFor("nav server stopped"));
}

TEST_F(NavTest, WithoutTheLibraryThereIsNoRelay) {
  engine::Engine unloaded({.RetryWait = 10ms});
  const auto nav = nav::NewNavServer(ctx, {.Engine = &unloaded, .RequestTimeout = 2s});
  const tovra::Status run = nav->Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Text(), "quorrel not init");
  EXPECT_EQ(log.Count("create nav location topic failed, err: quorrel not init"), 1u);

  nav->ProcessMessage("Action_NAV_Command", Command("start", "T1", List({Point(1)})));
  EXPECT_EQ(Frames(1), std::vector<std::string>{R"({"messageType":"Action_Nav_Event","code":1001,"message":"quorrel not init","taskId":"T1","taskOpt":"start","data":{}})"});
}

}  // namespace
}  // namespace nav_test
