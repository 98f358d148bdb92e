// The HTTP server's background start while no thread can be made: it waits for one instead of
// ending the process, and gives up on its cancellation. Each case runs in a bounded child that
// gives up root and has RLIMIT_NPROC 0, so that thread starts really fail.
#include "router/router.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "support/bounded_child.hpp"
#include "support/log_capture.hpp"
#include "support/resource_cap.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

constexpr const char* kWaiting = "http: cannot start the server's task: Resource temporarily unavailable";

TEST(StartWithoutThreads, WaitsForAThreadAndServesOnceOneIsFree) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = std::chrono::seconds(20)})) return;
  support::LogCapture log;
  auto server = std::make_shared<router::Server>();
  server->GET("/ping", [](router::Context& c) { return c.Blob(200, "text/plain", "pong"); });
  std::promise<void> ended;

  support::ThreadCap cap;
  ASSERT_TRUE(cap.Held());
  cap.ReleaseAfter(300ms);
  const auto begin = std::chrono::steady_clock::now();
  router::StartInBackground(server, "127.0.0.1:0", [&] { ended.set_value(); }, tovra::Context::Background(), 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms) << "returned before a thread could be made";
  EXPECT_THAT(log.Messages(logger::Level::Error), Contains(kWaiting));

  ASSERT_TRUE(apitest::Eventually([&] { return server->Port() != 0; }));
  apitest::RawConnection client(server->Port());
  ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(client.ReadAnswer(), ::testing::HasSubstr("pong"));
  EXPECT_TRUE(server->Shutdown(10s));
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(StartWithoutThreads, GivesUpOnItsCancellation) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = std::chrono::seconds(20)})) return;
  support::LogCapture log;
  auto server = std::make_shared<router::Server>();
  std::promise<void> ended;
  // Its timer's thread is made before the cap.
  const tovra::ContextPtr ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 300ms);

  support::ThreadCap cap;
  ASSERT_TRUE(cap.Held());
  const auto begin = std::chrono::steady_clock::now();
  // A retry far longer than the test: only the cancellation can end the wait.
  router::StartInBackground(server, "127.0.0.1:0", [&] { ended.set_value(); }, ctx, 1h);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(ended.get_future().wait_for(0s), std::future_status::ready) << "on_end is called when nothing started";
  EXPECT_THAT(log.Messages(logger::Level::Error), Contains(kWaiting));
  EXPECT_THAT(log.Messages(logger::Level::Error), Contains("http: server not started: context deadline exceeded"));
  EXPECT_EQ(server->Port(), 0);
  EXPECT_TRUE(server->Shutdown(1s)) << "a server that never served shuts down at once";
}

}  // namespace
