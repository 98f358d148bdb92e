#include "ws/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/bounded_child.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/resource_cap.hpp"

namespace {

using namespace std::chrono_literals;
using support::Platform;
using support::PlatformOptions;
using support::WaitUntil;

std::size_t CountLogged(const support::LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& m : log.Messages()) n += m.rfind(prefix, 0) == 0;
  return n;
}

bool Logged(const support::LogCapture& log, const std::string& prefix) { return CountLogged(log, prefix) > 0; }

// Quick redials so that a loss shows within a test. Pings keep their defaults: only the
// keep-alive test sets short ones, as every other test would fail on a pong that a loaded
// machine answers late.
ws::ClientConfig Fast(std::string url) {
  return ws::ClientConfig{.URL = std::move(url), .ReconnectInterval = 50ms, .HandshakeTimeout = 2s};
}

// A port that completes TCP connections (the kernel's backlog) and never answers a byte.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `f` on its own thread; false when it did not return within `limit` (the thread is then
// left to finish on its own so that the test reports instead of hanging).
bool ReturnsWithin(std::chrono::milliseconds limit, std::function<void()> f) {
  auto done = std::async(std::launch::async, std::move(f));
  bool ok = done.wait_for(limit) == std::future_status::ready;
  if (!ok) std::thread([d = std::move(done)]() mutable { d.wait(); }).detach();
  return ok;
}

TEST(ClientConfigTest, ZeroFieldsTakeTheDefaults) {
  struct Case {
    const char* name;
    ws::ClientConfig in;
    ws::ClientConfig want;
  };
  const Case cases[] = {
      {"only url and header",
       {.URL = "ws://h/", .Header = {{"api-key", "v"}}},
       {.URL = "ws://h/", .Header = {{"api-key", "v"}}, .ReconnectInterval = 5s, .MaxReconnectAttempts = 0,
        .HandshakeTimeout = 10s, .SkipTLSVerify = false, .PingInterval = 15s, .PingTimeout = 10s}},
      {"negative values and the skip stay",
       {.ReconnectInterval = -1s, .MaxReconnectAttempts = -2, .HandshakeTimeout = -1s, .SkipTLSVerify = true,
        .PingInterval = -1s, .PingTimeout = -1s},
       {.ReconnectInterval = -1s, .MaxReconnectAttempts = -2, .HandshakeTimeout = -1s, .SkipTLSVerify = true,
        .PingInterval = -1s, .PingTimeout = -1s}},
      {"set values stay",
       {.ReconnectInterval = 1s, .MaxReconnectAttempts = 3, .HandshakeTimeout = 2s, .PingInterval = 3s,
        .PingTimeout = 4s},
       {.ReconnectInterval = 1s, .MaxReconnectAttempts = 3, .HandshakeTimeout = 2s, .PingInterval = 3s,
        .PingTimeout = 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ws::NewClient(c.in);
    const ws::ClientConfig& got = client->Config();
    EXPECT_EQ(got.URL, c.want.URL);
    EXPECT_EQ(got.Header, c.want.Header);
    EXPECT_EQ(got.ReconnectInterval, c.want.ReconnectInterval);
    EXPECT_EQ(got.MaxReconnectAttempts, c.want.MaxReconnectAttempts);
    EXPECT_EQ(got.HandshakeTimeout, c.want.HandshakeTimeout);
    EXPECT_EQ(got.SkipTLSVerify, c.want.SkipTLSVerify);
    EXPECT_EQ(got.PingInterval, c.want.PingInterval);
    EXPECT_EQ(got.PingTimeout, c.want.PingTimeout);
    EXPECT_FALSE(client->IsConnected());  // nothing is dialled
  }
}

TEST(ClientTest, ExchangesTextAndBinaryFramesWithTheCanonicalHeader) {
  support::LogCapture log;
  Platform platform({.path = "/api/ws/SN1", .header_name = "Api-Key", .header_value = "k1"});
  ws::ClientConfig config = Fast(platform.Url());
  config.Header = {{"api-key", "k1"}};
  auto client = ws::NewClient(config);
  client->Start();
  ASSERT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->ConnectChan().PopFor(2s).has_value());
  ASSERT_TRUE(platform.LastRequest().has_value());
  EXPECT_EQ(platform.LastRequest()->Header("Api-Key"), "k1");  // sent under its canonical name

  ASSERT_TRUE(client->SendMessage({"hello", ws::TextMessage}).has_value());
  ASSERT_TRUE(client->SendMessage({std::string("\x00\x01\xff", 3), ws::BinaryMessage}).has_value());
  auto frames = platform.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, "hello");
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[1].data, std::string("\x00\x01\xff", 3));
  EXPECT_FALSE(frames[1].text);

  // Larger than common default limits: the client sets none on what it receives.
  std::string big(17 << 20, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(platform.SendText("first"));
  ASSERT_TRUE(platform.SendBinary(big));
  auto first = client->MsgChan().PopFor(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data, "first");
  EXPECT_EQ(first->Type, ws::TextMessage);
  auto second = client->MsgChan().PopFor(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Type, ws::BinaryMessage);
  EXPECT_TRUE(second->Data == big);

  // Connect while connected dials nothing.
  EXPECT_TRUE(client->Connect().has_value());
  EXPECT_EQ(platform.Connections(), 1);
  client->Close();
  EXPECT_FALSE(client->IsConnected());

  const std::string url = platform.Url();
  for (const std::string& line : std::vector<std::string>{"connecting to WebSocket server: " + url, std::string("WebSocket using plain connection (ws://)"),
                                  "WebSocket ping enabled: url=" + url + " interval=15s timeout=10s",
                                  "connected to WebSocket server: " + url, "send message: 1 hello",
                                  "read message: 1 first", "WebSocket " + url + " client closed"}) {
    EXPECT_EQ(log.Count(line), 1u) << line;
  }
}

TEST(ClientTest, RefusedHandshakesAreRedialledUpToTheLimit) {
  support::LogCapture log;
  Platform platform({.header_name = "Api-Key", .header_value = "right"});
  ws::ClientConfig config = Fast(platform.Url());
  config.Header = {{"api-key", "wrong"}};
  config.MaxReconnectAttempts = 3;
  auto client = ws::NewClient(config);
  client->Start();
  EXPECT_FALSE(client->IsConnected());
  auto sent = client->SendMessage({"x", ws::TextMessage});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "WebSocket " + platform.Url() + " not connect");

  // The first dial and three redials, then no more: the reconnect task has ended.
  const std::string url = platform.Url();
  ASSERT_TRUE(log.WaitFor("reach max reconnect attempts 3, stop reconnect: " + url));
  EXPECT_EQ(platform.Refusals(), 4);
  EXPECT_EQ(platform.Connections(), 0);
  client->Close();

  EXPECT_EQ(log.Count("first connect " + url + " failed: websocket: bad handshake, ready to reconnect"), 1u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(log.Count("reconnect " + url + " attempt " + std::to_string(i) + "..."), 1u);
  EXPECT_EQ(log.Count("reconnect " + url + " failed: websocket: bad handshake"), 3u);
  EXPECT_EQ(log.Count("reach max reconnect attempts 3, stop reconnect: " + url), 1u);
  EXPECT_TRUE(Logged(log, "WebSocket handshake response status: 403, headers: map["));
}

TEST(ClientTest, RedialsWhenThePlatformComesBack) {
  support::LogCapture log;
  Platform platform;
  auto client = ws::NewClient(Fast(platform.Url()));
  client->Start();
  ASSERT_TRUE(client->IsConnected());
  ASSERT_TRUE(client->ConnectChan().PopFor(2s).has_value());
  // The client can see the handshake done before the platform has counted the connection;
  // a Kill in between would leave it uncounted.
  ASSERT_TRUE(platform.WaitForConnections(1));

  platform.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  auto sent = client->SendMessage({"lost", ws::TextMessage});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "WebSocket " + platform.Url() + " not connect");
  // Two refused redials while it is away.
  ASSERT_TRUE(log.WaitFor("reconnect " + platform.Url() + " attempt 3..."));

  platform.Restart();
  ASSERT_TRUE(platform.WaitForConnections(2));
  EXPECT_TRUE(client->ConnectChan().PopFor(2s).has_value());  // a notice for the new connection
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
  ASSERT_TRUE(client->SendMessage({"back", ws::TextMessage}).has_value());
  auto frames = platform.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);  // nothing sent while away was kept for later
  EXPECT_EQ(frames[0].data, "back");
  EXPECT_EQ(frames[0].connection, 2);

  platform.DropConnections();  // a peer that closes: redialled the same way
  ASSERT_TRUE(platform.WaitForConnections(3));
  client->Close();
}

TEST(ClientTest, FirstDialFailureLeavesTheRedialsToConnect) {
  Platform platform;
  platform.Kill();
  auto client = ws::NewClient(Fast(platform.Url()));
  client->Start();  // returns after the failed dial
  EXPECT_FALSE(client->IsConnected());
  platform.Restart();
  ASSERT_TRUE(platform.WaitForConnections(1));
  EXPECT_TRUE(client->ConnectChan().PopFor(2s).has_value());
  client->Close();
}

TEST(ClientTest, SilentPeerIsDroppedAndRedialled) {
  support::LogCapture log;
  Platform platform;
  platform.SetSilent(true);
  ws::ClientConfig config = Fast(platform.Url());
  config.PingInterval = 100ms;
  config.PingTimeout = 400ms;  // room for a loaded machine to answer
  auto client = ws::NewClient(config);
  // The read deadline is armed at the handshake inside Start, so the connection has lived
  // at least this long when it is dropped.
  auto dialled_at = std::chrono::steady_clock::now();
  client->Start();
  ASSERT_TRUE(client->IsConnected());
  ASSERT_TRUE(client->ConnectChan().PopFor(2s).has_value());
  platform.SetSilent(false);  // only the first connection stays silent

  // Data frames keep coming; only pongs move the read deadline.
  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    while (feeding) {
      platform.SendText("tick");
      std::this_thread::sleep_for(20ms);
    }
  });
  bool dropped = WaitUntil([&] { return !client->IsConnected(); });
  auto lived = std::chrono::steady_clock::now() - dialled_at;
  feeding = false;
  feeder.join();
  ASSERT_TRUE(dropped);
  EXPECT_GE(lived, 500ms);  // not before ping interval plus ping timeout
  ASSERT_TRUE(platform.WaitForConnections(2));
  ASSERT_TRUE(client->ConnectChan().PopFor(2s).has_value());

  // The answering peer keeps the link through several read deadlines.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(platform.Connections(), 2);
  EXPECT_GE(platform.Pings(), 3);
  client->Close();
  EXPECT_TRUE(Logged(log, "read WebSocket " + platform.Url() + " message failed: "));
  EXPECT_EQ(log.Count("reconnect " + platform.Url() + " success"), 1u);
}

TEST(ClientTest, NegativePingIntervalMeansNoPingsAndNoReadDeadline) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent peer" : "answering peer");
    support::LogCapture log;
    Platform platform;
    platform.SetSilent(silent);
    ws::ClientConfig config = Fast(platform.Url());
    config.PingInterval = -1s;
    auto client = ws::NewClient(config);
    client->Start();
    ASSERT_TRUE(client->IsConnected());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(platform.Connections(), 1);
    EXPECT_EQ(platform.Pings(), 0);
    client->Close();
    EXPECT_EQ(log.Count("WebSocket ping disabled: url=" + platform.Url() + " pingInterval=-1s"), 1u);
  }
}

TEST(ClientTest, CloseDuringTheRedialWaitEndsAtOnceAndDialsNoMore) {
  Platform platform;
  ws::ClientConfig config = Fast(platform.Url());
  config.ReconnectInterval = 1s;
  auto client = ws::NewClient(config);
  client->Start();
  ASSERT_TRUE(client->IsConnected());
  ASSERT_TRUE(platform.WaitForConnections(1));  // counted before the Kill
  platform.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  platform.Restart();  // reachable again while the client waits to redial

  EXPECT_TRUE(ReturnsWithin(500ms, [&] { client->Close(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(platform.Connections(), 1);
}

// Again and again, so that the close also lands between the end of the name look-up and the
// step that follows it.
TEST(ClientTest, CloseCutsADialShort) {
  support::LogCapture log;
  MuteListener mute;
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    auto client = ws::NewClient({.URL = mute.Url()});  // 10 s handshake limit
    auto dialling = std::async(std::launch::async, [client] { client->Start(); });
    ASSERT_TRUE(log.WaitFor("WebSocket using plain connection (ws://)", i));  // logged right before the dial
    const bool closed = ReturnsWithin(2s, [client] { client->Close(); });
    if (!closed || dialling.wait_for(2s) != std::future_status::ready) {
      new auto(std::move(dialling));  // left hanging: its end would block the test for good
      FAIL() << "the close or the dial did not end";
    }
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST(ClientTest, HandshakeLimitBoundsADial) {
  MuteListener mute;
  ws::ClientConfig config = Fast(mute.Url());
  config.HandshakeTimeout = 200ms;
  auto client = ws::NewClient(config);
  tovra::Status st;
  EXPECT_TRUE(ReturnsWithin(3s, [&] { st = client->Connect(); }));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("timeout"), std::string::npos) << st.error().Text();
  client->Close();
}

TEST(ClientTest, CloseNeverWaitsOnUntakenQueues) {
  {
    SCOPED_TRACE("notices not taken: the redial blocks on the full notice queue");
    Platform platform;
    auto client = ws::NewClient(Fast(platform.Url()));
    client->Start();  // its notice fills the queue and is never taken
    ASSERT_TRUE(platform.WaitForConnections(1));  // counted before the Kill
    platform.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
    platform.Restart();
    ASSERT_TRUE(platform.WaitForConnections(2));
    EXPECT_TRUE(ReturnsWithin(2s, [&] { client->Close(); }));
  }
  {
    SCOPED_TRACE("messages not taken: the reader blocks on the full message queue");
    Platform platform;
    auto client = ws::NewClient(Fast(platform.Url()));
    client->Start();
    // The client can see the handshake done before the platform has counted the connection.
    ASSERT_TRUE(platform.WaitForConnections(1));
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(platform.SendText("m" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return client->MsgChan().Size() == 100; }));
    EXPECT_TRUE(ReturnsWithin(2s, [&] { client->Close(); }));
    EXPECT_EQ(client->MsgChan().TryPop()->Data, "m0");  // arrival order
  }
}

TEST(ClientTest, UnusableAddressesFailEveryDial) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:1/", "malformed ws or wss URL"},
      {"127.0.0.1:1/ws", "missing scheme"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto client = ws::NewClient(Fast(url));
    auto st = client->Connect();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find(want), std::string::npos) << st.error().Text();
    EXPECT_FALSE(client->IsConnected());
    client->Close();
  }
}

// With every descriptor in use a dial throws inside the WebSocket library (its I/O context
// cannot make its eventfd); each such dial must still be one failed, counted attempt.
class ClientWithoutDescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The address build carries UndefinedBehaviorSanitizer, whose vptr check opens a pipe to
    // probe memory: with no descriptor free it reports every virtual call as invalid.
    GTEST_SKIP() << "needs free descriptors under UndefinedBehaviorSanitizer";
#endif
  }
  ws::ClientConfig Config() const {
    return ws::ClientConfig{.URL = platform.Url(), .ReconnectInterval = 100ms, .HandshakeTimeout = 2s};
  }
  std::string Url() const { return platform.Url(); }
  std::size_t Failures() const { return CountLogged(log, "reconnect " + Url() + " failed: "); }
  // Waits for `n` failed redials in all.
  bool WaitForFailures(std::size_t n) const {
    return WaitUntil([&] { return Failures() >= n; });
  }
  // Once descriptors are free the next redial connects: at most the one under way fails.
  void ExpectBackWithinTwoRedials(support::DescriptorCap& cap, ws::Client& client) {
    const std::size_t before = Failures();
    cap.Release();
    ASSERT_TRUE(log.WaitFor("reconnect " + Url() + " success"));
    EXPECT_LE(Failures(), before + 1);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.ConnectChan().PopFor(2s).has_value());
  }

  support::LogCapture log;
  Platform platform;
};

TEST_F(ClientWithoutDescriptorsTest, RedialsFailUntilDescriptorsAreFreeAndThenConnect) {
  auto client = ws::NewClient(Config());
  client->Start();
  ASSERT_TRUE(client->ConnectChan().PopFor(2s).has_value());
  ASSERT_TRUE(platform.WaitForConnections(1));

  support::DescriptorCap cap;
  platform.DropConnections();
  ASSERT_TRUE(WaitForFailures(3)) << "redials that threw must be failed attempts";
  EXPECT_TRUE(log.WaitFor("reconnect " + Url() + " attempt 4..."));
  EXPECT_FALSE(client->IsConnected());
  ExpectBackWithinTwoRedials(cap, *client);
  EXPECT_TRUE(platform.WaitForConnections(2));
  client->Close();
}

TEST_F(ClientWithoutDescriptorsTest, FailedRedialsCountAgainstTheLimit) {
  ws::ClientConfig config = Config();
  config.MaxReconnectAttempts = 2;
  auto client = ws::NewClient(config);
  client->Start();
  ASSERT_TRUE(platform.WaitForConnections(1));

  support::DescriptorCap cap;
  platform.DropConnections();
  ASSERT_TRUE(log.WaitFor("reach max reconnect attempts 2, stop reconnect: " + Url()));
  EXPECT_EQ(Failures(), 2u);
  cap.Release();
  EXPECT_FALSE(client->IsConnected());
  client->Close();
  EXPECT_EQ(platform.Connections(), 1);
}

TEST_F(ClientWithoutDescriptorsTest, StartWithoutDescriptorsConnectsLater) {
  auto client = ws::NewClient(Config());
  support::DescriptorCap cap;
  EXPECT_NO_THROW(client->Start());
  EXPECT_TRUE(Logged(log, "first connect " + Url() + " failed: dial tcp 127.0.0.1:"));
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(WaitForFailures(1));
  ExpectBackWithinTwoRedials(cap, *client);
  EXPECT_TRUE(platform.WaitForConnections(1));
  client->Close();
}

// Start waits for a thread for the reconnect task while none can be made (the case runs in a
// bounded child without root and with RLIMIT_NPROC 0), until Close or the cancellation it was
// given; the client is left without that task, and Close still ends it at once.
TEST(ClientWithoutThreads, StartGivesUpWaitingForItsReconnectTaskOnTheCancellation) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = 20s})) return;
  support::LogCapture log;
  // Nothing listens there; a redial interval far longer than the test.
  const std::string url = "ws://127.0.0.1:1/x";
  auto client = ws::NewClient({.URL = url, .ReconnectInterval = 1h, .HandshakeTimeout = 2s});
  // Its timer's thread is made before the cap.
  const tovra::ContextPtr ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 300ms);
  support::ThreadCap cap;
  ASSERT_TRUE(cap.Held());
  const auto begin = std::chrono::steady_clock::now();
  client->Start(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(Logged(log, "first connect " + url + " failed: "));
  EXPECT_TRUE(Logged(log, "WebSocket reconnect task failed: Resource temporarily unavailable"));
  EXPECT_TRUE(Logged(log, "WebSocket " + url + " reconnect task not started: context canceled"));
  EXPECT_FALSE(client->IsConnected());
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

}  // namespace
