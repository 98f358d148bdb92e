// The HTTP server itself: body limit, methods, start and graceful shut-down.
#include "router/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "router/body_limit.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Answers the length of the body it was given.
router::Status BodySize(router::Context& c) { return c.Blob(200, "text/plain", std::to_string(c.Body().size())); }

std::string Chunked(std::size_t size) {
  std::string body;
  for (std::size_t sent = 0; sent < size; sent += 100) {
    std::size_t n = std::min<std::size_t>(100, size - sent);
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    body += head + std::string(n, 'b') + "\r\n";
  }
  return body + "0\r\n\r\n";
}

TEST(BodyLimit, RefusesBodiesOverTheLimitWithOrWithoutALength) {
  apitest::ApiServer api(
      [](router::Server& s) {
        s.Use(router::BodyLimit(1000));
        s.Add("POST", "/size", BodySize);
      },
      /*start_up_setup=*/false);
  struct Case {
    std::string headers, body;
    std::string status_line, answer;
  };
  const Case cases[] = {
      {"Content-Length: 1000\r\n", std::string(1000, 'a'), "HTTP/1.1 200 ", "1000"},
      {"Content-Length: 1001\r\n", std::string(1001, 'a'), "HTTP/1.1 413 ", "Request Entity Too Large"},
      {"Transfer-Encoding: chunked\r\n", Chunked(800), "HTTP/1.1 200 ", "800"},
      {"Transfer-Encoding: chunked\r\n", Chunked(5000), "HTTP/1.1 413 ", "Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    std::string reply = apitest::RawRequest(
        api.Port(), "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.headers << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.answer)) << c.headers << reply;
  }
}

// A request no route takes is answered at once, its body unread, and the connection ends there:
// what the client sends after the headers is never taken for a next request.
TEST(BodyLimit, LeavesTheBodyOfAnUnroutedRequestUnread) {
  apitest::UseConfig();
  apitest::ApiServer api;
  const std::string next = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string request_line, headers;
    std::string status_line, answer;
  };
  const Case cases[] = {
      {"POST /nope", "Content-Length: 99000000\r\n", "HTTP/1.1 404 ", R"({"code":404,"message":"Not Found"})"},
      // The final answer instead of "100 Continue".
      {"POST /nope", "Content-Length: 99000000\r\nExpect: 100-continue\r\n", "HTTP/1.1 404 ",
       R"({"code":404,"message":"Not Found"})"},
      {"PUT /web/dashboard/system/info", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 405 ",
       R"({"code":405,"message":"Method Not Allowed"})"},
      {"GET /nope", "Content-Length: " + std::to_string(next.size()) + "\r\n", "HTTP/1.1 404 ",
       R"({"code":404,"message":"Not Found"})"},
  };
  for (const Case& c : cases) {
    apitest::RawConnection conn(api.Port());
    ASSERT_TRUE(conn.Send(c.request_line + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    std::string reply = conn.ReadAnswer();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request_line << "\n" << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.answer + "\n")) << c.request_line << "\n" << reply;
    EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n")) << c.request_line;
    (void)conn.Send(next);
    EXPECT_EQ(conn.ReadToEnd(), "") << c.request_line;
  }
}

// Clients that stop half-way through their headers hold a connection's slot no longer than the
// head deadline: with every slot held by one, the next client is served once theirs has passed.
TEST(Server, SlowClientsDoNotHoldUpOthers) {
  apitest::ApiServer api(
      [](router::Server& s) {
        s.GET("/ping", [](router::Context& c) { return c.Blob(200, "text/plain", "pong"); });
      },
      /*start_up_setup=*/false, {.connections = 64, .head_deadline = 1s});
  // Each answered once first, so that it is known to be in the server's hands.
  std::vector<std::unique_ptr<apitest::RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<apitest::RawConnection>(api.Port()));
    ASSERT_TRUE(slow.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(slow.back()->ReadAnswer().ends_with("\r\n\r\npong")) << i;
  }
  // Well below the time the server gives each of them to send its next line.
  auto client = api.Client();
  client->set_read_timeout(3s);
  auto res = client->Get("/ping");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "pong");
  slow.clear();
}

// Counts the requests that reached a handler.
struct Pings {
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  std::function<void(router::Server&)> Route() const {
    return [served = served](router::Server& s) {
      s.GET("/ping", [served](router::Context& c) {
        ++*served;
        return c.Blob(200, "text/plain", "pong");
      });
    };
  }
};

// One header line every 0.3 s keeps every single read short of its time-out, but not the head
// short of its deadline.
TEST(HeadBound, ASlowHeadIsAnsweredAtItsDeadline) {
  Pings pings;
  apitest::ApiServer api(pings.Route(), /*start_up_setup=*/false, {.head_deadline = 1s});
  apitest::SlowHead slow(api.Port(), 300ms);
  auto start = std::chrono::steady_clock::now();
  std::string reply = slow.ReadAnswer();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n"));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(slow.ReadToEnd(), "");
  EXPECT_EQ(*pings.served, 0);
}

// A head that stops arriving for longer than a read may wait is answered there, long before its
// deadline, and the connection ends; a connection idle between requests is no such head.
TEST(HeadBound, AHeadThatPausesPastTheReadTimeOutIsAnsweredAndClosed) {
  struct Case {
    std::string name, before_pause;
    bool answered;  // 408 and closed, else the next request after the pause is served
  };
  const Case cases[] = {
      {"WithinTheRequestLine", "GET /pi", true},
      {"AfterAHeaderLine", "GET /ping HTTP/1.1\r\nHost: x\r\n", true},
      {"BetweenRequests", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pings pings;
    apitest::ApiServer api(pings.Route(), /*start_up_setup=*/false, {.head_deadline = 10s, .read_timeout = 300ms});
    apitest::RawConnection conn(api.Port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.before_pause));
    if (c.answered) {
      std::string reply = conn.ReadAnswer();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
      EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n"));
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 10s) << "answered at the head deadline instead";
      EXPECT_EQ(conn.ReadToEnd(), "");
      EXPECT_EQ(*pings.served, 0);
    } else {
      EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\npong"));
      std::this_thread::sleep_for(600ms);
      ASSERT_TRUE(conn.Send(c.before_pause));
      EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\npong"));
      EXPECT_EQ(*pings.served, 2);
    }
  }
}

struct HeadCase {
  std::string name;
  std::string headers;  // after "Host" and "Connection"
  std::string status_line;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadSize : public ::testing::TestWithParam<HeadCase> {};

// A head of too many lines or bytes is refused before a handler sees it; one at the bounds
// (100 header lines, 32 KiB) is served.
TEST_P(HeadSize, IsBoundedBeforeAnyHandlerRuns) {
  Pings pings;
  apitest::ApiServer api(pings.Route(), /*start_up_setup=*/false);
  std::string reply = apitest::RawRequest(
      api.Port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + GetParam().headers + "\r\n");
  EXPECT_TRUE(reply.starts_with(GetParam().status_line)) << reply.substr(0, 200);
  bool refused = GetParam().status_line.starts_with("HTTP/1.1 431");
  EXPECT_EQ(*pings.served, refused ? 0 : 1);
  if (refused) {
    EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n"));
  }
}

std::string Lines(int n, std::size_t value_size) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return lines;
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadSize,
                         ::testing::Values(HeadCase{"HundredHeaderLines", Lines(98, 1), "HTTP/1.1 200 "},
                                           HeadCase{"HundredAndOneHeaderLines", Lines(99, 1),
                                                    "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
                                           HeadCase{"UnderThirtyTwoKiB", Lines(4, 8000), "HTTP/1.1 200 "},
                                           HeadCase{"OverThirtyTwoKiB", Lines(5, 8000),
                                                    "HTTP/1.1 431 Request Header Fields Too Large\r\n"}),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// Connections beyond the bound wait in the backlog, taking no thread, and are served as the
// slots free.
TEST(ConnectionBound, FurtherConnectionsWaitUntilASlotFrees) {
  Pings pings;
  apitest::ApiServer api(pings.Route(), /*start_up_setup=*/false, {.connections = 4, .head_deadline = 500ms});
  const std::size_t before = support::ThreadCount();
  std::vector<std::unique_ptr<apitest::SlowHead>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<apitest::SlowHead>(api.Port(), 100ms, 50));
  // The clients' own senders are threads of this process too.
  const std::size_t senders = slow.size();
  std::size_t most = 0;
  const auto sample = [&](std::chrono::milliseconds time) {
    for (auto until = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < until;) {
      most = std::max(most, support::ThreadCount());
      std::this_thread::sleep_for(5ms);
    }
  };
  sample(200ms);  // time for the server to take every connection it would
  auto res = std::async(std::launch::async, [&] {
    auto client = api.Client();
    client->set_read_timeout(10s);
    return client->Get("/ping");
  });
  while (res.wait_for(0ms) != std::future_status::ready) sample(10ms);
  EXPECT_LE(most, before + senders + 1 + 4);  // the waiting client, the four served
  auto got = res.get();
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->body, "pong");
  for (auto& s : slow) EXPECT_TRUE(s->ReadAnswer().starts_with("HTTP/1.1 408 "));
}

TEST(Server, HeadIsServedByGetAndUnknownMethodsGetTheErrorBody) {
  apitest::UseConfig();
  apitest::ApiServer api;
  auto head = api.Client()->Head("/nope");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  std::string reply = apitest::RawRequest(api.Port(), "BREW /pot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_TRUE(reply.ends_with("{\"code\":400,\"message\":\"Bad Request\"}\n")) << reply;
}

// A server whose one route waits `hold` before answering.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds hold) {
    server_->GET("/slow", [hold, entered = entered_](router::Context& c) {
      entered->set_value();
      std::this_thread::sleep_for(hold);
      return c.Blob(200, "text/plain", "done");
    });
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    served_ = std::async(std::launch::async, [s = server_] { return s->Serve(); });
  }
  // A test that stopped early would otherwise block here on Serve's future.
  ~SlowServer() {
    if (served_.valid()) (void)server_->Shutdown(10s);
  }
  router::Server& Server() { return *server_; }
  std::future<httplib::Result> Request() {
    int port = server_->Port();
    return std::async(std::launch::async, [port] { return httplib::Client("127.0.0.1", port).Get("/slow"); });
  }
  tovra::Status Served() { return served_.get(); }
  // Waits until the request is in the handler.
  bool Entered() { return handler_entered_.wait_for(30s) == std::future_status::ready; }

 private:
  // One request only: a second one would set the promise twice.
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::future<void> handler_entered_ = entered_->get_future();
  std::shared_ptr<router::Server> server_ = std::make_shared<router::Server>();
  std::future<tovra::Status> served_;
};

TEST(Shutdown, WaitsForTheRequestUnderWay) {
  SlowServer slow(300ms);
  auto pending = slow.Request();
  ASSERT_TRUE(slow.Entered());
  EXPECT_TRUE(slow.Server().Shutdown(10s));
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  auto served = slow.Served();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Text(), "http: Server closed");
}

TEST(Shutdown, FailsWhenTheDeadlinePasses) {
  SlowServer slow(1500ms);
  auto pending = slow.Request();
  ASSERT_TRUE(slow.Entered());
  auto down = slow.Server().Shutdown(100ms);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(slow.Served());
}

// A head still arriving is no request under way: shut-down does not wait for its deadline.
TEST(Shutdown, DoesNotWaitForAHeadStillArriving) {
  Pings pings;
  apitest::ApiServer api(pings.Route(), /*start_up_setup=*/false);
  apitest::SlowHead slow(api.Port(), 300ms);
  std::this_thread::sleep_for(300ms);  // in the server's hands
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(api.Server().Shutdown(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(slow.ReadToEnd(), "");
  EXPECT_EQ(*pings.served, 0);
}

TEST(Shutdown, FatalLineEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(router::HTTPLog().Fatal("shutdown failed"), testing::ExitedWithCode(1), "");
}

TEST(Start, PrintsItsAddressAndReportsAFailedListen) {
  support::LogCapture log;
  auto first = std::make_shared<router::Server>();
  std::promise<void> first_ended;
  apitest::StdoutCapture out;
  // Port 0 is free by construction; the second server then asks for the port the first holds.
  router::StartInBackground(first, "127.0.0.1:0", [&] { first_ended.set_value(); });
  ASSERT_TRUE(apitest::Eventually([&] { return first->Port() != 0; }));
  std::string address = "127.0.0.1:" + std::to_string(first->Port());

  auto second = std::make_shared<router::Server>();
  std::promise<void> second_ended;
  router::StartInBackground(second, address, [&] { second_ended.set_value(); });
  EXPECT_EQ(second_ended.get_future().wait_for(10s), std::future_status::ready);

  EXPECT_TRUE(first->Shutdown(10s));
  EXPECT_EQ(first_ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(out.Stop(), "⇨ http server started on " + address + "\n");
  EXPECT_THAT(log.Messages(logger::Level::Error),
              ElementsAre("listen tcp " + address + ": Address already in use", "http: Server closed"));
}

}  // namespace
