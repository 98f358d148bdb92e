/*
 * Sends real HTTP and HTTPS requests to servers inside the test process and checks both ends: what
 * the caller gets back and what arrived. Recorder notes the requests its routes receive, so a test
 * can also prove that nothing was sent, and connection counts show when connections are reused.
 * HangingServer holds a request open so that it can be cancelled midway. Servers get their routes
 * before they start, and results are compared after the calls have returned.
 */
#include "tovra/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;
};

// A server that records every request and answers "/echo" with 200 "ok" and
// "/status/<code>" with that code and the body {"a":1}.
class Recorder {
 public:
  // Only registers routes, so it has to be built before the server starts. In the fixture below
  // the members are constructed before SetUp() calls Start().
  explicit Recorder(support::HttpServer& server) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads from its own. The inner scope
        // drops the lock before the answer is built.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.body, req.headers});
      }
      if (req.path.starts_with("/status/")) {
        // The prefix "/status/" has 8 characters, so "/status/404" leaves "404". The route's
        // pattern admits digits only, so the conversion is not handed letters.
        res.status = std::stoi(req.path.substr(8));
        // The answer's body is taken from the query, which lets each test choose it.
        res.set_content(req.get_param_value("body"), "application/json");
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    // The second path is a regular expression, written raw so that its backslash needs no
    // doubling.
    for (const char* path : {"/echo", R"(/status/(\d+))"}) {
      server.Routes().Get(path, record).Post(path, record).Put(path, record).Delete(path, record).Patch(path, record);
    }
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can read it while further requests arrive.
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Exact-case lookup: the wire form of a header name matters here.
std::vector<std::string> HeaderValues(const httplib::Headers& h, const std::string& name) {
  // httplib's header map ignores case when it looks names up, so a plain find would also accept
  // "x-ca-key" for "X-Ca-Key". Walking the entries and comparing exactly shows the spelling that
  // was sent.
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (k == name) out.push_back(v);
  }
  return out;
}

class RequestByteTest : public testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  support::HttpServer server_;
  Recorder recorder_{server_};
};

TEST_F(RequestByteTest, SendsMethodAndBodyAndReturnsTheBodyOf200) {
  struct Case {
    std::string method;
    // No content and empty content are different inputs: a PATCH with "" announces length 0, while
    // a GET or DELETE without content sends no length at all. A POST without content still
    // announces 0.
    std::optional<std::string> content;
    std::string want_length;  // Content-Length seen by the server, "" for none
  } cases[] = {
      {"GET", std::nullopt, ""},
      {"POST", R"({"deviceId":"d1"})", "17"},
      {"PUT", "x", "1"},
      {"POST", std::nullopt, "0"},
      {"DELETE", std::nullopt, ""},
      {"PATCH", "", "0"},
  };
  for (const Case& c : cases) {
    // Stays unset when the case has no content, so that absence is passed on and not turned into
    // an empty body.
    std::optional<Bytes> content;
    if (c.content) content = ToBytes(*c.content);
    auto body = tovra::RequestByte(nullptr, server_.Url("/echo"), c.method, content, 5s, nullptr, false);
    ASSERT_TRUE(body.has_value()) << c.method << ": " << body.error().Text();
    EXPECT_EQ(Text(*body), "ok");
    // The handler records a request before answering it, so once the call has returned the last
    // entry is the one just sent.
    Seen seen = recorder_.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.content.value_or(""));
    auto length = HeaderValues(seen.headers, "Content-Length");
    EXPECT_EQ(length.empty() ? "" : length.front(), c.want_length) << c.method;
    // Nothing the caller did not ask for.
    EXPECT_TRUE(HeaderValues(seen.headers, "Content-Type").empty()) << c.method;
    EXPECT_TRUE(HeaderValues(seen.headers, "Expect").empty()) << c.method;
  }
}

TEST_F(RequestByteTest, AnyOtherStatusIsAnErrorWithStatusAndBody) {
  struct Case {
    int code;
    // The error is the status, a space and the body, so the empty body of the 500 case leaves a
    // trailing space.
    std::string body, want;
  } cases[] = {
      {201, R"({"a":1})", R"(201 Created {"a":1})"},
      {404, "nope", "404 Not Found nope"},
      {500, "", "500 Internal Server Error "},
  };
  for (const Case& c : cases) {
    // The body travels in the query string, where its quotes and braces have to be
    // percent-encoded.
    std::string url = server_.Url("/status/" + std::to_string(c.code) + "?body=" + httplib::detail::encode_query_param(c.body));
    auto body = tovra::RequestByte(nullptr, url, "POST", ToBytes("{}"), 5s, nullptr, false);
    ASSERT_FALSE(body.has_value()) << c.code;
    EXPECT_EQ(body.error().Text(), c.want);
    // The plain exchange hands back the same answer whole.
    auto answer = tovra::Request(nullptr, url, "POST", ToBytes("{}"), 5s, nullptr, false);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, c.code);
    // statusText includes the number, as in "404 Not Found", so joining it with the body gives the
    // very text RequestByte reported as its error.
    EXPECT_EQ(answer->statusText + " " + std::string(answer->body.begin(), answer->body.end()), c.want);
  }
}

TEST_F(RequestByteTest, HeaderHookRunsOnceAndItsHeadersGoOnTheWire) {
  int calls = 0;
  std::vector<std::string> names_seen_by_hook;
  auto hook = [&](tovra::Header& h) {
    ++calls;
    // The names are given in lower case on purpose; the expectations below want the canonical form
    // both in the hook's view and on the wire.
    h.Set("content-type", "application/json");
    h.Set("x-ca-key", "app-key");
    h.Add("X-Multi", "one");
    // Differs from the name above only in case, so both values are expected under one name, in the
    // order they were added.
    h.Add("x-multi", "two");
    for (const auto& [name, values] : h.Values()) names_seen_by_hook.push_back(name);
  };
  auto body = tovra::RequestByte(nullptr, server_.Url("/echo"), "POST", ToBytes("{}"), 5s, hook, false);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(names_seen_by_hook, (std::vector<std::string>{"Content-Type", "X-Ca-Key", "X-Multi"}));
  Seen seen = recorder_.Requests().back();
  EXPECT_EQ(HeaderValues(seen.headers, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(HeaderValues(seen.headers, "X-Ca-Key"), std::vector<std::string>{"app-key"});
  EXPECT_EQ(HeaderValues(seen.headers, "X-Multi"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(RequestByteTest, RefusesHeadersThatWouldSplitTheRequest) {
  struct Case {
    // The length 3 is given because a string built from the bare literal would stop at the zero
    // byte and lose the character under test.
    std::string name, value;
  } cases[] = {{"X-Evil", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"X-Nul", std::string("a\0b", 3)}};
  for (const Case& c : cases) {
    auto hook = [&](tovra::Header& h) { h.Set(c.name, c.value); };
    auto body = tovra::RequestByte(nullptr, server_.Url("/echo"), "GET", std::nullopt, 5s, hook, false);
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_NE(body.error().Text().find("invalid header field"), std::string::npos) << body.error().Text();
  }
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(RequestByteTest, ARequestThatCannotBeBuiltSendsNothing) {
  struct Case {
    std::string url, method, want_prefix;
  } cases[] = {
      {server_.Url("/echo"), "BAD METHOD", "net/http: invalid method \"BAD METHOD\""},
      {"http://[::1/echo", "GET", "parse \"http://[::1/echo\": "},
      {"no scheme", "GET", "parse \"no scheme\": "},
  };
  for (const Case& c : cases) {
    int calls = 0;
    auto body = tovra::RequestByte(nullptr, c.url, c.method, std::nullopt, 5s, [&](tovra::Header&) { ++calls; }, false);
    ASSERT_FALSE(body.has_value()) << c.url;
    EXPECT_TRUE(body.error().Text().starts_with(c.want_prefix)) << body.error().Text();
    // The request is refused before the header hook is called, so a hook with side effects, such
    // as signing, does not run for nothing.
    EXPECT_EQ(calls, 0);
  }
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(RequestByteTest, VerifyingCallsReuseTheirConnection) {
  for (int i = 0; i < 3; ++i) {
    auto body = tovra::RequestByte(nullptr, server_.Url("/echo"), "GET", std::nullopt, 5s, nullptr, false);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
  }
  // Three calls one after another over a single connection: it is kept open after each answer and
  // picked up by the next call.
  EXPECT_EQ(server_.Connections(), 1);
}

TEST(RequestByte, UnverifiedCallsReachASelfSignedServerOnFreshConnections) {
  const support::TestCertificate cert = support::MakeTestCertificate();
  support::HttpServer server(cert);
  Recorder recorder(server);
  server.Start();

  // With verification on, the self-signed certificate ends the attempt during the handshake,
  // before any HTTP is sent, so the recorder stays empty.
  auto refused = tovra::RequestByte(nullptr, server.Url("/echo"), "GET", std::nullopt, 5s, nullptr, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  EXPECT_TRUE(recorder.Requests().empty());

  // Counted only now, because the refused attempt may already have opened a connection.
  int before = server.Connections();
  for (int i = 0; i < 3; ++i) {
    auto body = tovra::RequestByte(nullptr, server.Url("/echo"), "POST", ToBytes("{}"), 5s, nullptr, true);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(Text(*body), "ok");
  }
  EXPECT_EQ(server.Connections() - before, 3);
  EXPECT_EQ(recorder.Requests().size(), 3u);
}

TEST(RequestByte, TheTimeoutCoversReadingTheBody) {
  support::HttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server.Routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The first piece goes out at once, so the headers and some of the body arrive in time and
      // only the rest of the body can exceed the 300ms.
      if (offset == 0) return sink.write("partial", 7);
      std::unique_lock lock(mu);
      // The 10s limit lets the handler end even if no release comes.
      cv.wait_for(lock, 10s, [&] { return release; });
      return false;
    });
  });
  server.Start();
  auto body = tovra::RequestByte(nullptr, server.Url("/stall"), "GET", std::nullopt, 300ms, nullptr, false);
  {
    // Released before the assertions, because a failed ASSERT returns at once and would leave the
    // handler waiting out its 10s.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().Text().find("timed out"), std::string::npos) << body.error().Text();
}

// A server whose "/hang" holds each request (before its headers, or after part of its body)
// until released, and tells when a request has reached it.
class HangingServer {
 public:
  HangingServer() {
    server_.Routes().Get("/hang/head", [this](const httplib::Request&, httplib::Response& res) {
      Arrive();
      Hold();
      res.set_content("late", "text/plain");
    });
    server_.Routes().Get("/hang/body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // The provider is called again after each write with the bytes sent so far: first 0, then
        // 7. Arrival is therefore reported only after the partial body was handed over.
        if (offset == 0) return sink.write("partial", 7);
        Arrive();
        Hold();
        return false;
      });
    });
    server_.Start();
  }
  // Runs before the members are destroyed, so a handler still in Hold() is let go and stopping the
  // server need not wait out the 30s.
  ~HangingServer() { Release(); }

  std::string Url(std::string_view path) const { return server_.Url(path); }
  bool WaitForArrival() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so an arrival that came earlier is not missed.
    // False means that no request came within 10s.
    return cv_.wait_for(lock, 10s, [this] { return arrived_; });
  }
  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Arrive() {
    {
      // The flag changes under the mutex, so a waiter cannot check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      arrived_ = true;
    }
    cv_.notify_all();
  }
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
  support::HttpServer server_;  // last: stopped before the members its handlers use go
};

TEST(RequestCancellation, EndsTheExchangeAtOnceWithTheContextsReason) {
  for (const char* path : {"/hang/head", "/hang/body"}) {
    SCOPED_TRACE(path);
    HangingServer server;
    const tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
    // The outer optional stays empty until the call returns, which keeps "did not finish" apart
    // from "finished with an error".
    std::optional<tovra::Result<std::vector<std::uint8_t>>> body;
    // Starts as true, the failing value, so the check at the end passes only if the thread really
    // stored false.
    bool released_at_return = true;
    std::thread call([&] {
      // The 60s timeout is far longer than the server's own 30s hold, so it cannot be what ends
      // the call.
      body = tovra::RequestByte(ctx, server.Url(path), "GET", std::nullopt, 60s, nullptr, false);
      released_at_return = server.Released();
    });
    ASSERT_TRUE(server.WaitForArrival());
    // Sent only after the server has reported the request, so the cancel hits an exchange in
    // progress and not one that has yet to start.
    ctx->Cancel();
    // Joining also makes the thread's writes to both variables visible here, so they need no lock.
    call.join();
    ASSERT_TRUE(body.has_value());
    ASSERT_FALSE(body->has_value());
    EXPECT_EQ(body->error().Text(), "Get \"" + server.Url(path) + "\": context canceled");
    // It came back while the server still held the request, not when the server let go.
    EXPECT_FALSE(released_at_return);
  }
}

TEST_F(RequestByteTest, ADoneContextSendsNothing) {
  const tovra::ContextPtr ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 0s);
  // Even a zero timeout is waited for, so the context is surely done before the call begins.
  ASSERT_TRUE(ctx->WaitFor(10s));
  auto body = tovra::RequestByte(ctx, server_.Url("/echo"), "POST", ToBytes("{}"), 5s, nullptr, false);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "Post \"" + server_.Url("/echo") + "\": context deadline exceeded");
  EXPECT_TRUE(recorder_.Requests().empty());
  // Not even a connection is opened; an empty request list alone would not show that.
  EXPECT_EQ(server_.Connections(), 0);
}

// A connection serves one call at a time, whichever thread makes the next one.
TEST_F(RequestByteTest, ConnectionsPassFromThreadToThreadOneCallAtATime) {
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next one starts, so the three calls come from different
    // threads but do not overlap.
    std::thread([this] {
      auto body = tovra::RequestByte(nullptr, server_.Url("/echo"), "GET", std::nullopt, 5s, nullptr, false);
      EXPECT_TRUE(body.has_value()) << body.error().Text();
    }).join();
  }
  EXPECT_EQ(server_.Connections(), 1);
}

// Answers "/go?status=<code>&to=<location>" with that redirect.
void RedirectRoute(support::HttpServer& server) {
  // Redirects are not recorded, so in the tests below the recorder's count grows only when a
  // request reaches /echo.
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_header("Location", req.get_param_value("to"));
  };
  server.Routes().Get("/go", redirect).Post("/go", redirect).Put("/go", redirect);
}

std::string Go(const support::HttpServer& server, int status, const std::string& to) {
  // The target is encoded because it is an address inside a query; a "&" in it would otherwise end
  // the parameter early.
  return server.Url("/go?status=" + std::to_string(status) + "&to=" + httplib::detail::encode_query_param(to));
}

// The key and the body of a request answered with a redirect go on only to the same scheme,
// host and port; any other target fails the call with the redirect's status.
TEST(RequestRedirect, FollowsOnlyToTheRequestsOwnServer) {
  support::HttpServer origin, other;
  Recorder at_origin(origin), at_other(other);
  RedirectRoute(origin);
  origin.Start();
  other.Start();
  const std::string other_port = std::to_string(other.Port());
  struct Case {
    std::string method;
    int status;
    std::string to;
    std::string refused;  // the error's status; empty: followed to /echo
    // 307 and 308 keep the method, while 303 turns the POST into a GET. Empty where the redirect
    // is refused.
    std::string method_there;
  } cases[] = {
      {"POST", 307, other.Url("/echo"), "307 Temporary Redirect", ""},
      {"GET", 302, other.Url("/echo"), "302 Found", ""},
      {"PUT", 308, "//127.0.0.1:" + other_port + "/echo", "308 Permanent Redirect", ""},
      {"POST", 301, "http://localhost:" + std::to_string(origin.Port()) + "/echo", "301 Moved Permanently", ""},
      {"POST", 307, origin.Url("/echo"), "", "POST"},
      {"PUT", 308, "/echo", "", "PUT"},
      {"POST", 303, "echo", "", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " to " + c.to);
    // The recorder keeps requests from earlier cases, so each case compares with the count at its
    // own start.
    const std::size_t before = at_origin.Requests().size();
    const std::string url = Go(origin, c.status, c.to);
    auto answer = tovra::Request(nullptr, url, c.method, ToBytes("images"), 5s,
                                 [](tovra::Header& h) { h.Set("Api-Key", "k-1"); }, false);
    if (!c.refused.empty()) {
      EXPECT_FALSE(answer.has_value());
      // Reading the error of a successful answer would be invalid, so an unexpected success goes
      // on to the next case here.
      if (answer) continue;
      const std::string op = c.method == "GET" ? "Get" : c.method == "PUT" ? "Put" : "Post";
      EXPECT_EQ(answer.error().Text(), op + " \"" + url + "\": " + c.refused);
      EXPECT_EQ(at_origin.Requests().size(), before);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(Text(answer->body), "ok");
    auto seen = at_origin.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method_there);
    // The key set on the first request is expected exactly once on the followed one, neither
    // dropped nor doubled.
    EXPECT_EQ(HeaderValues(seen.back().headers, "Api-Key"), std::vector<std::string>{"k-1"});
  }
  EXPECT_TRUE(at_other.Requests().empty());
  // The other server was not even connected to, so no header or body could have reached it.
  EXPECT_EQ(other.Connections(), 0);
}

TEST(RequestRedirect, NeverFromHttpsToHttp) {
  const support::TestCertificate cert = support::MakeTestCertificate();
  support::HttpServer server(cert);
  Recorder recorder(server);
  RedirectRoute(server);
  server.Start();
  // The same host and port over plain http.
  const std::string url = Go(server, 307, "http://127.0.0.1:" + std::to_string(server.Port()) + "/echo");
  // Verification is off for the self-signed certificate, so the call fails because of the redirect
  // and not the handshake.
  auto answer = tovra::Request(nullptr, url, "POST", ToBytes("images"), 5s, nullptr, true);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(), "Post \"" + url + "\": 307 Temporary Redirect");
  // The one connection is the first request's own; following the redirect over plain HTTP would
  // have needed a second.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(recorder.Requests().empty());
}

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  // A word starts at the beginning or after a hyphen, not after an underscore: "x_under-score"
  // gives "X_under-Score". A name with a space is no valid header name and comes back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-ca-key", "X-Ca-Key"}, {"CONTENT-TYPE", "Content-Type"}, {"accept", "Accept"},
      {"x_under-score", "X_under-Score"}, {"bad name", "bad name"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tovra::CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
