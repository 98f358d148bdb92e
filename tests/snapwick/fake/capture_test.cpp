// The main task on the scripted stand-in of the library, with a short retry wait.
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake/fake_fixture.hpp"
#include "snapwick/capture.hpp"

namespace fake {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Calls RunCapture inside the test process, with the fixture's engine and two string streams in
// place of the program's output, so a test sees the exit status, the text and the library's
// counters together.
class SnapwickCapture : public FakeBridge {
 protected:
  int Capture(std::vector<std::string> args) {
    return snapwick::RunCapture(args, engine_, out_, err_);
  }
  // Puts back each switch the tests below turn. It also runs after a failed assertion, so a
  // refused publish or a planned create failure is not carried into the next test.
  void TearDown() override {
    lib_->failCreatesOf[kPublisher] = 0;
    lib_->failCreatesOf[kSubscriber] = 0;
    lib_->publishResult = 1;
    std::lock_guard lock(lib_->mu);
    lib_->deliverAtInit.clear();
  }

  // Both streams keep growing over several Capture calls in one test; a loop that compares the
  // whole text has to empty them first.
  std::ostringstream out_, err_;
};

// Both waits are given because each is 3000 ms when left out.
const std::vector<std::string> kNoWaits{"--wait-before-publish-ms", "0", "--wait-before-exit-ms", "0"};

TEST_F(SnapwickCapture, EndpointsThatAreNotCreatedGiveStatus3) {
  struct Case {
    Kind kind;
    std::string line;
  };
  const Case cases[] = {
      {kPublisher, "create common publisher failed, topic=cameraOpt domain=100 err=topic not create\n"},
      {kSubscriber, "create common subscriber failed, topic=cameraOpt_resp domain=100 err=topic not create\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    err_.str("");
    const int made[2] = {lib_->creates[kPublisher], lib_->creates[kSubscriber]};
    const int gone[2] = {lib_->destroys[kPublisher], lib_->destroys[kSubscriber]};
    // Three failures use up all the attempts of a run, and the counter below shows that it makes
    // exactly three before giving up.
    lib_->failCreatesOf[c.kind] = 3;
    EXPECT_EQ(Capture(kNoWaits), 3);
    EXPECT_EQ(err_.str(), c.line);
    EXPECT_EQ(lib_->creates[c.kind] - made[c.kind], 3);
    // A publisher made before a failed subscriber is destroyed again; nothing was published.
    for (Kind kind : {kPublisher, kSubscriber}) {
      // creates counts failed attempts too. With a failing subscriber the publisher gives 1 - 0 =
      // 1 success and needs one destroy, while the subscriber gives 3 - 3 = 0 and needs none.
      const int succeeded = lib_->creates[kind] - made[kind] - (kind == c.kind ? 3 : 0);
      EXPECT_EQ(lib_->destroys[kind] - gone[kind], succeeded) << kind;
    }
    // The publisher is created first, so when it fails the subscriber is not even tried.
    EXPECT_EQ(lib_->creates[kSubscriber] - made[kSubscriber], c.kind == kPublisher ? 0 : 3);
  }
  EXPECT_EQ(lib_->publishes, 0);
}

TEST_F(SnapwickCapture, ARefusedPublishGivesStatus4AndReleasesBoth) {
  lib_->publishResult = 0;
  const int gone[2] = {lib_->destroys[kPublisher], lib_->destroys[kSubscriber]};
  // No exit wait is passed: a refused publish returns before that wait. The blanks around the
  // topic are trimmed, and 4294967297, which is 2^32 + 1, is printed in full.
  EXPECT_EQ(Capture({"--wait-before-publish-ms", "0", "--domain-id", "4294967297", "--topic", " t "}), 4);
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex("publish failed: topic=t domain=4294967297 elapsed=[0-9.]+(ns|µs|ms|s)\n")))
      << err_.str();
  EXPECT_THAT(out_.str(), Not(HasSubstr("wait response")));
  EXPECT_EQ(lib_->destroys[kPublisher] - gone[kPublisher], 1);
  EXPECT_EQ(lib_->destroys[kSubscriber] - gone[kSubscriber], 1);
}

// The text arrives while the subscriber is initialised, before the publish. It carries no id that
// could match, yet it ends the response wait, and the run still reports success.
TEST_F(SnapwickCapture, AnUnreadableTextAtSubscriberInitEndsTheWaitAtOnce) {
  {
    std::lock_guard lock(lib_->mu);
    lib_->deliverAtInit = "hello";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Capture({"--wait-before-publish-ms", "0", "--wait-before-exit-ms", "600000", "--request-id", "r"}), 0);
  // The wait asked for is ten minutes, so finishing within one minute proves it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(err_.str(), "[WARN] subscriber parse error: invalid character 'h' looking for beginning of value\n");
  EXPECT_THAT(out_.str(), HasSubstr("[DEBUG] subscriber raw message: hello\n"));
  EXPECT_THAT(out_.str(), HasSubstr("[INFO] wait response before exit: 600000ms\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("response timeout")));
  EXPECT_THAT(out_.str(), HasSubstr("\"result\": true"));
}

TEST_F(SnapwickCapture, ASuccessfulRunReleasesWhatItMade) {
  const int gone[2] = {lib_->destroys[kPublisher], lib_->destroys[kSubscriber]};
  EXPECT_EQ(Capture(kNoWaits), 0);
  EXPECT_EQ(lib_->destroys[kPublisher] - gone[kPublisher], 1);
  EXPECT_EQ(lib_->destroys[kSubscriber] - gone[kSubscriber], 1);
  // The run destroys its two endpoints but leaves the engine, which the caller passed in,
  // initialised.
  EXPECT_TRUE(engine_.IsInit());
}

}  // namespace
}  // namespace fake
