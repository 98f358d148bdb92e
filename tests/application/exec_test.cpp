/*
 * Checks application::Exec with a list of programs and without one. With a list it returns a
 * future that stays pending until the context is cancelled and becomes ready once the programs
 * have been stopped in list order, which the children record in a shared file. With nothing to run
 * the future is invalid.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/application.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

const application::Waits kWaits{.StopProcessTimeout = 300ms, .RestartDelay = 100ms, .CancelCheck = 20ms};

TEST(Exec, StopsEveryProgramInListOrderOnceCancelled) {
  support::TempDir dir;
  support::LogCapture log;
  // Each program notes in a shared file when it is told to quit.
  std::vector<config::ApplicationInfo> apps;
  for (const char* name : {"first", "second", "third"}) {
    // Blocks on one byte of stdin, so the program lives until it is told to quit and then appends
    // its name.
    auto exe = dir.Write(std::string(name) + ".sh",
                         std::string("#!/bin/sh\necho started\nc=$(dd bs=1 count=1 2>/dev/null)\necho ") + name +
                             " >> " + (dir / "stopped").string() + "\n");
    chmod(exe.c_str(), 0755);
    config::ApplicationInfo info;
    info.ExeName = exe.string();
    info.AutoRestart = true;  // but not after the cancellation
    apps.push_back(info);
  }
  auto ctx = tovra::Context::Background();
  auto done = application::Exec(ctx, apps, kWaits);
  ASSERT_TRUE(done.valid());
  // Without callbacks the children's output goes to the log, so three "started" lines mean that
  // all three are up.
  ASSERT_TRUE(log.WaitFor("started", 3));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "runs until the cancellation";

  ctx->Cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Stopped at the same time, the children could append in any order; this order shows one stop
  // after another.
  EXPECT_EQ(support::ReadFile(dir / "stopped"), "first\nsecond\nthird\n");
  EXPECT_EQ(log.Count("process already stop"), 3u);
  // Still three: AutoRestart brought no program back after the cancellation.
  EXPECT_EQ(log.Count("enter start application"), 3u);
}

TEST(Exec, StartsNothingWithoutApplications) {
  config::Config cfg = config::Defaults();
  // Put in place for the call without a list, so a config set by another test does not decide the
  // result.
  config::SetCfg(std::make_shared<const config::Config>(cfg));
  auto ctx = tovra::Context::Background();
  EXPECT_FALSE(application::Exec(ctx).valid());
  EXPECT_FALSE(application::Exec(ctx, {}, kWaits).valid());
}

}  // namespace
