// Runs that reach DDS domain 100, the default: they take turns through their test lock.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "snapwick_run.hpp"

namespace snapwick_test {
namespace {

using ::testing::ElementsAre;

// A run without options publishes in domain 100 and waits 3000 ms on each side. The responder's
// step copies the id out of the received command, so the answer matches although the id is
// generated during the run.
TEST(SnapwickDefaultDomain, NoOptionsAndAnAnswerWithTheSameId) {
  const Exchange x = RunAgainstResponder(100, {R"(send={"request_id":"{id}"})"}, {});
  const Outcome& run = x.run;
  const std::int64_t before = x.before;
  const std::int64_t after = x.after;
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> own = OwnLines(run);
  // Six log lines, compared one by one below, then the 11 lines of the summary JSON. A further
  // line of any kind fails here.
  ASSERT_EQ(own.size(), 6u + 11u) << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(own[1], m, std::regex(R"(capture-(\d+))"))) << own[1];
  // m[0] is the whole id, such as capture-123, and m[1] only its digits, which must lie between
  // the two bounds of the exchange.
  const std::string id = m[0];
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_THAT(std::vector<std::string>(own.begin(), own.begin() + 6),
              ElementsAre("[INFO] wait before publish: 3000ms",
                          R"([DEBUG] taskData send payload: {"param":{"type":1},"request_id":")" + id +
                              R"(","request_type":"cameraCapture"})",
                          "[INFO] publish message: topic=cameraOpt domain=100 seq=1 request_id=" + id,
                          "[INFO] wait response before exit: 3000ms", Raw(R"({"request_id":")" + id + R"("})"),
                          "[INFO] receive matched response on topic=cameraOpt_resp request_id=" + id +
                              R"( payload={"request_id":")" + id + R"("})"));
  const nlohmann::json summary = nlohmann::json::parse(SummaryText(run));
  EXPECT_EQ(summary["domainId"], 100);
  EXPECT_EQ(summary["topic"], "cameraOpt");
}

// 4294967396 is 2^32 + 100, so its low 32 bits are 100, the domain the responder listens in. The
// log and the summary still show the number as it was given.
TEST(SnapwickDefaultDomain, DomainBeyond32BitsReachesItsLowBits) {
  const Exchange x = RunAgainstResponder(100, {R"(send={"request_id":"{id}"})"},
                                         {"--domain-id", "4294967396", "--request-id", "wide",
                                          "--wait-before-publish-ms", "3000", "--wait-before-exit-ms", "8000"});
  const Outcome& run = x.run;
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> own = OwnLines(run);
  // Indexes up to own[5] are read below, so a shorter output has to stop the test here.
  ASSERT_GE(own.size(), 6u) << run.err;
  EXPECT_EQ(own[2], "[INFO] publish message: topic=cameraOpt domain=4294967396 seq=1 request_id=wide");
  EXPECT_EQ(own[5], R"([INFO] receive matched response on topic=cameraOpt_resp request_id=wide payload={"request_id":"wide"})");
  EXPECT_EQ(nlohmann::json::parse(SummaryText(run))["domainId"], 4294967396ULL);
  // The responder joined only domain 100, so the one command it received shows where the publish
  // went.
  EXPECT_EQ(x.responder->Commands().size(), 1u);
}

}  // namespace
}  // namespace snapwick_test
