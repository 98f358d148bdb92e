#include "ws/client.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "logger/log.hpp"
#include "tovra/context.hpp"
#include "tovra/format.hpp"
#include "tovra/loops.hpp"
#include "ws/conn.hpp"

namespace ws {

using namespace std::chrono_literals;

const ClientConfig& DefaultConfig() {
  static const ClientConfig config{
      .ReconnectInterval = 5s,
      .MaxReconnectAttempts = 0,
      .HandshakeTimeout = 10s,
      .SkipTLSVerify = false,
      .PingInterval = 15s,
      .PingTimeout = 10s,
  };
  return config;
}

// Everything the client's tasks use; they hold it shared, and Close joins them all.
struct Client::State {
  explicit State(ClientConfig c) : config(std::move(c)) {}

  const ClientConfig config;
  const tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());

  // Guards conn, each dial, each data-frame write and the connection's tasks.
  std::mutex mu;
  std::shared_ptr<detail::Conn> conn;
  std::atomic<bool> connected = false;  // written under mu; read without it
  std::jthread reader;
  std::jthread pinger;

  std::atomic<std::int64_t> retry_count = 0;
  std::jthread reconnector;
  std::atomic<bool> closed = false;

  tovra::BoundedQueue<Message> msgs{100};
  // Each error asks for one redial. Pushes never wait: a full queue already holds ten
  // requests, so dropping one loses nothing, and no task ever waits on its own consumer.
  tovra::BoundedQueue<tovra::Error> errs{10};
  tovra::BoundedQueue<Notice> notices{1};
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

void Guarded(const char* task, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    tovra::LogLoopFailure("WebSocket " + std::string(task) + " task failed: %s");
  }
}

void PingTask(const StatePtr& s, const std::shared_ptr<detail::Conn>& conn, const tovra::ContextPtr& conn_ctx) {
  const std::string& url = s->config.URL;
  // The connection's own handle, so no tick ever waits for mu (a dial may hold it).
  while (!conn_ctx->WaitFor(s->config.PingInterval)) {
    if (auto sent = conn->Ping(s->config.PingTimeout); !sent) {
      // The reader gives the connection up once the read deadline passes.
      logger::Log().Infof("WebSocket ping failed: url=%s err=%v", url, sent.error());
      return;
    }
    logger::Log().Debugf("WebSocket ping sent: url=%s", url);
  }
}

void ReadUntilLost(const StatePtr& s, const std::shared_ptr<detail::Conn>& conn) {
  const std::string& url = s->config.URL;
  while (!s->ctx->Done()) {
    auto msg = conn->Read();
    if (!msg) {
      logger::Log().Infof("read WebSocket %s message failed: %v", url, msg.error());
      return;
    }
    logger::Log().Debugf("read message: %d %s", msg->Type, msg->Data);
    if (!s->msgs.Push(std::move(*msg), s->ctx->Token())) return;
  }
}

void ReaderTask(const StatePtr& s, const std::shared_ptr<detail::Conn>& conn, const tovra::ContextPtr& conn_ctx) {
  const std::string& url = s->config.URL;
  // A throw is a lost connection too: the clean-up below must run, or the client would stay
  // connected to nothing and never redial.
  try {
    ReadUntilLost(s, conn);
  } catch (...) {
    logger::Log().Infof("read WebSocket %s message failed: %v", url, tovra::CurrentExceptionText());
  }
  conn_ctx->Cancel();
  conn->Close();
  {
    std::lock_guard lock(s->mu);
    if (s->conn == conn) {
      s->conn.reset();
      s->connected = false;
    }
  }
  if (s->closed) return;
  s->errs.TryPush(tovra::Error(tovra::Sprintf("WebSocket %s connection closed, ready to reconnect", url)));
}

// `abort` cuts the dial short (the client's Close, or what else the caller passes).
tovra::Status DialLocked(const StatePtr& s, std::stop_token abort) {
  const ClientConfig& cfg = s->config;
  if (s->connected) return {};
  if (s->closed) return tovra::Fail(tovra::Sprintf("WebSocket %s client closed", cfg.URL));
  logger::Log().Infof("connecting to WebSocket server: %s", cfg.URL);

  auto url = ParseURL(cfg.URL);
  if (!url) {
    s->errs.TryPush(tovra::Errorf("parse WebSocket URL failed: %w", url.error()));
    return std::unexpected(url.error());
  }
  detail::DialOptions options{.url = *url, .handshake_timeout = cfg.HandshakeTimeout, .skip_tls_verify = cfg.SkipTLSVerify};
  if (url->Scheme == "wss") {
    logger::Log().Infof("WebSocket using TLS (wss://), skipTLSVerify=%v", cfg.SkipTLSVerify);
  } else {
    logger::Log().Infof("WebSocket using plain connection (ws://)");
  }
  for (const auto& [name, value] : cfg.Header) options.header[CanonicalHeaderKey(name)] = value;
  const bool pings = cfg.PingInterval > 0ns;
  if (pings) options.read_deadline = cfg.PingInterval + cfg.PingTimeout;

  auto dialled = detail::Dial(options, std::move(abort));
  if (!dialled) {
    const detail::DialFailure& failure = dialled.error();
    if (failure.status) {
      logger::Log().Infof("WebSocket handshake response status: %d, headers: %v", *failure.status,
                          failure.response_headers);
    }
    s->errs.TryPush(tovra::Errorf("connect WebSocket %s server failed: %w", cfg.URL, failure.error));
    return std::unexpected(failure.error);
  }
  std::shared_ptr<detail::Conn> conn = std::move(*dialled);
  if (s->closed) {
    conn->Close();
    return tovra::Fail(tovra::Sprintf("WebSocket %s client closed", cfg.URL));
  }
  if (pings) {
    logger::Log().Infof("WebSocket ping enabled: url=%s interval=%s timeout=%s", cfg.URL,
                        tovra::DurationString(cfg.PingInterval), tovra::DurationString(cfg.PingTimeout));
  } else {
    logger::Log().Infof("WebSocket ping disabled: url=%s pingInterval=%s", cfg.URL,
                        tovra::DurationString(cfg.PingInterval));
  }

  // The connection's tasks start before it counts as connected: a task that cannot start
  // (no thread left) fails the dial instead of leaving a connection nobody reads.
  auto conn_ctx = tovra::Context::WithCancel(s->ctx);
  std::jthread reader, pinger;
  try {
    if (pings) {
      pinger = std::jthread([s, conn, conn_ctx] { Guarded("ping", [&] { PingTask(s, conn, conn_ctx); }); });
    }
    // Its clean-up waits for mu, so it finds the connection stored below.
    reader = std::jthread([s, conn, conn_ctx] { Guarded("reader", [&] { ReaderTask(s, conn, conn_ctx); }); });
  } catch (...) {
    conn_ctx->Cancel();
    conn->Close();
    throw;
  }

  s->conn = conn;
  s->connected = true;
  s->notices.Push(Notice{}, s->ctx->Token());
  s->retry_count = 0;

  // The previous connection's tasks are past their last use of mu by now (its reader
  // cleared the connection before this dial could start), so joining them is prompt.
  if (s->reader.joinable()) s->reader.join();
  if (s->pinger.joinable()) s->pinger.join();
  s->reader = std::move(reader);
  s->pinger = std::move(pinger);
  logger::Log().Infof("connected to WebSocket server: %s", cfg.URL);
  return {};
}

// Every failure of a dial, returned or thrown (no descriptor, thread or memory left), is one
// failed attempt with its error queued for the next redial.
tovra::Status ConnectOnce(const StatePtr& s, std::stop_token abort) {
  std::lock_guard lock(s->mu);
  try {
    return DialLocked(s, std::move(abort));
  } catch (...) {
    tovra::Error failure(tovra::CurrentExceptionText());
    s->errs.TryPush(tovra::Errorf("connect WebSocket %s server failed: %w", s->config.URL, failure));
    return std::unexpected(std::move(failure));
  }
}

// Asks the reconnect task for a redial after a failure that threw before it could queue one.
void QueueRedial(const StatePtr& s, const std::string& why) noexcept {
  try {
    s->errs.TryPush(tovra::Error(why));
  } catch (...) {
    // No memory even for the request; nothing else is left to try.
  }
}

// One redial; false once the redials are used up or the client is closed.
bool Redial(const StatePtr& s) {
  const ClientConfig& cfg = s->config;
  if (cfg.MaxReconnectAttempts > 0 && s->retry_count >= cfg.MaxReconnectAttempts) {
    logger::Log().Infof("reach max reconnect attempts %d, stop reconnect: %s", cfg.MaxReconnectAttempts, cfg.URL);
    return false;
  }
  std::int64_t attempt = ++s->retry_count;
  logger::Log().Infof("reconnect %s attempt %d...", cfg.URL, attempt);
  if (s->ctx->WaitFor(cfg.ReconnectInterval)) return false;  // closed while waiting
  if (auto st = ConnectOnce(s, s->ctx->Token()); !st) {
    logger::Log().Infof("reconnect %s failed: %v", cfg.URL, st.error());
  } else {
    logger::Log().Infof("reconnect %s success", cfg.URL);
  }
  return true;
}

void ReconnectTask(const StatePtr& s) {
  while (s->errs.Pop(s->ctx->Token())) {
    try {
      if (!Redial(s)) return;
    } catch (...) {
      // A redial that threw is a failed one like any other: the next one follows.
      const std::string what = tovra::CurrentExceptionText();
      logger::Log().Infof("reconnect %s failed: %v", s->config.URL, what);
      QueueRedial(s, what);
    }
  }
}

}  // namespace

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Close(); }

void Client::Start(const tovra::ContextPtr& cancel) {
  const StatePtr& s = state_;
  // Done on Close, and with `cancel`.
  const tovra::ContextPtr until = tovra::Context::WithCancel(cancel);
  std::stop_callback on_close(s->ctx->Token(), [&until] { until->Cancel(); });
  try {
    if (auto st = ConnectOnce(s, until->Token()); !st) {
      logger::Log().Infof("first connect %s failed: %v, ready to reconnect", s->config.URL, st.error());
    }
  } catch (...) {
    const std::string what = tovra::CurrentExceptionText();
    logger::Log().Infof("first connect %s failed: %v, ready to reconnect", s->config.URL, what);
    QueueRedial(s, what);
  }
  {
    std::lock_guard lock(s->mu);
    if (s->reconnector.joinable() || s->closed) return;
  }
  // Without its reconnect task the client would never come back, so this task waits for a
  // thread until the client is closed or the caller's cancellation.
  std::jthread reconnector =
      tovra::StartThread(until, s->config.ReconnectInterval, "WebSocket reconnect task failed: %s",
                         [s](std::stop_token) { Guarded("reconnect", [&] { ReconnectTask(s); }); });
  if (!reconnector.joinable()) {
    logger::Log().Infof("WebSocket %s reconnect task not started: %s", s->config.URL, until->Err());
    return;
  }
  std::lock_guard lock(s->mu);
  // Closed meanwhile: the task ends at once and is joined here.
  if (s->reconnector.joinable() || s->closed) return;
  s->reconnector = std::move(reconnector);
}

tovra::Status Client::Connect() { return ConnectOnce(state_, state_->ctx->Token()); }

tovra::Status Client::SendMessage(const Message& msg) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.connected) return tovra::Fail(tovra::Sprintf("WebSocket %s not connect", s.config.URL));
  logger::Log().Debugf("send message: %d %s", msg.Type, msg.Data);
  // A write to a peer that stopped reading would hold mu for good; Close cuts it short.
  std::shared_ptr<detail::Conn> conn = s.conn;
  std::stop_callback cut_short(s.ctx->Token(), [&conn] { conn->Close(); });
  // A write that throws (no memory left) fails like any other: no caller's loop ends on it.
  try {
    return conn->Write(msg);
  } catch (...) {
    return tovra::Fail("write: " + tovra::CurrentExceptionText());
  }
}

void Client::Close() {
  State& s = *state_;
  if (s.closed.exchange(true)) return;
  // Wakes the reconnect task, aborts a dial or write under way and frees every blocked push.
  s.ctx->Cancel();
  std::jthread reconnector, reader, pinger;
  {
    std::lock_guard lock(s.mu);
    if (s.conn) {
      s.conn->Close();
      s.conn.reset();
    }
    s.connected = false;
    reconnector = std::move(s.reconnector);
  }
  logger::Log().Infof("WebSocket %s client closed", s.config.URL);
  if (reconnector.joinable()) reconnector.join();
  {
    // No dial can start any more, so the connection's tasks are the last ones.
    std::lock_guard lock(s.mu);
    reader = std::move(s.reader);
    pinger = std::move(s.pinger);
  }
}

bool Client::IsConnected() const { return state_->connected; }
const ClientConfig& Client::Config() const { return state_->config; }
tovra::BoundedQueue<Message>& Client::MsgChan() { return state_->msgs; }
tovra::BoundedQueue<Notice>& Client::ConnectChan() { return state_->notices; }

std::shared_ptr<Client> NewClient(ClientConfig config) {
  const ClientConfig& d = DefaultConfig();
  if (config.ReconnectInterval == 0ns) config.ReconnectInterval = d.ReconnectInterval;
  if (config.MaxReconnectAttempts == 0) config.MaxReconnectAttempts = d.MaxReconnectAttempts;
  if (config.HandshakeTimeout == 0ns) config.HandshakeTimeout = d.HandshakeTimeout;
  if (config.PingInterval == 0ns) config.PingInterval = d.PingInterval;
  if (config.PingTimeout == 0ns) config.PingTimeout = d.PingTimeout;
  return std::make_shared<Client>(std::make_shared<Client::State>(std::move(config)));
}

}  // namespace ws
