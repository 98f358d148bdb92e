// Beast WebSocket connections, plain and TLS. All Beast code of the agent is in this file: it
// compiles slowly, so nothing else includes it.
#include "ws/conn.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace ws::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Picks the constructor and the step after the TCP connect at compile time, so a plain connection
// never compiles TLS calls.
template <class S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Go's http.Header form, which the handshake log line prints.
std::string HeadersText(const websocket::response_type& res) {
  // Grouping by canonical name joins repeated fields, and the map sorts the names. Two X-A fields
  // with values 1 and 2 print as "map[X-A:[1 2]]"; a response without fields prints as "map[]".
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& f : res) {
    auto name = f.name_string();
    auto value = f.value();
    fields[CanonicalHeaderKey(std::string_view(name.data(), name.size()))].emplace_back(value.data(), value.size());
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : fields) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

// A result handed from the I/O thread to the waiting task. Shared, so a completion that
// comes after the waiter gave up finds it still alive.
template <class T>
using Slot = std::shared_ptr<std::promise<T>>;

// One connection with its own I/O thread. Dial, Read, Write and Ping post their work to that
// thread and block on a future, so calling one of them from a handler would deadlock. Keeping the
// stream and the flags on one thread is what lets them go without a lock.
template <class Stream>
class BeastConn final : public Conn {
 public:
  BeastConn() requires(!kTls<Stream>) : ws_(ioc_), io_([this] { RunIo(); }) {}

  explicit BeastConn(std::unique_ptr<ssl::context> tls) requires kTls<Stream>
      : tls_(std::move(tls)), ws_(ioc_, *tls_), io_([this] { RunIo(); }) {}

  // Must not run on the I/O thread, because the join would wait for itself.
  ~BeastConn() override {
    Close();
    // With the socket closed and the timers cancelled every operation completes, so run()
    // returns once the work guard is gone.
    work_.reset();
    io_.join();
  }

  // Runs the whole dial on the I/O thread and waits for its end.
  std::optional<DialFailure> Dial(const DialOptions& options, std::stop_token abort) {
    // Stored before the post, so the I/O thread sees the options once StartDial runs.
    options_ = options;
    auto slot = std::make_shared<std::promise<std::optional<DialFailure>>>();
    auto done = slot->get_future();
    asio::post(ioc_, [this, slot] {
      // The look-up may need a thread of its own; without one the dial fails like any other.
      try {
        StartDial(slot);
      } catch (...) {
        const std::string step = "dial tcp " + options_.url.Authority();
        FailDial(slot, DialFailure{tovra::Error(step + ": " + tovra::CurrentExceptionText())});
      }
    });
    // A token that is already stopped runs this callback at once; its Shutdown is still queued
    // behind StartDial. The flag is set before the close is posted, so FailDial can tell a
    // cancelled dial from a network error. The wait below ends when the interrupted step fails and
    // fills the slot.
    std::stop_callback cut_short(abort, [this] {
      aborted_ = true;
      Close();
    });
    return done.get();
  }

  // Has no time limit of its own: it ends with a message, an error, a Close or the read deadline.
  // Beast handles incoming pings and pongs only while a read is pending, so a caller has to keep
  // reading for the deadline to move. One read at a time, since Beast allows no second one and all
  // reads share buffer_.
  tovra::Result<Message> Read() override {
    auto slot = std::make_shared<std::promise<tovra::Result<Message>>>();
    auto done = slot->get_future();
    asio::post(ioc_, [this, slot] {
      if (closed_) return slot->set_value(tovra::Fail("use of closed network connection"));
      // async_read appends to the buffer; without this, "b" read after "a" would arrive as "ab".
      buffer_.clear();
      ws_.async_read(buffer_, [this, slot](error_code ec, std::size_t) {
        if (ec) return slot->set_value(tovra::Fail(ReadError(ec)));
        slot->set_value(Message{beast::buffers_to_string(buffer_.data()), ws_.got_text() ? TextMessage : BinaryMessage});
      });
    });
    return done.get();
  }

  // Callers must not overlap writes, as Beast allows one at a time; the client holds its mutex
  // across the call. A ping may run beside a write.
  tovra::Status Write(const Message& msg) override {
    if (msg.Type != TextMessage && msg.Type != BinaryMessage) {
      return tovra::Fail(tovra::Sprintf("unsupported message type %d", msg.Type));
    }
    auto slot = std::make_shared<std::promise<tovra::Status>>();
    auto done = slot->get_future();
    // The completion handler shares this copy, which keeps the bytes alive until the write has
    // ended.
    auto data = std::make_shared<std::string>(msg.Data);
    asio::post(ioc_, [this, slot, data, binary = msg.Type == BinaryMessage] {
      if (closed_) return slot->set_value(tovra::Fail("use of closed network connection"));
      ws_.binary(binary);
      ws_.async_write(asio::buffer(*data), [slot, data](error_code ec, std::size_t) {
        if (ec) return slot->set_value(tovra::Fail("write: " + ec.message()));
        slot->set_value({});
      });
    });
    return done.get();
  }

  // Success means the ping was written, not answered; the answer shows up as a pong that moves the
  // read deadline. On a timeout the ping itself stays pending and completes later into the shared
  // slot. The client's ping task stops at its first failure, so it starts no second ping over a
  // pending one.
  tovra::Status Ping(std::chrono::nanoseconds limit) override {
    auto slot = std::make_shared<std::promise<tovra::Status>>();
    auto done = slot->get_future();
    asio::post(ioc_, [this, slot] {
      if (closed_) return slot->set_value(tovra::Fail("use of closed network connection"));
      ws_.async_ping({}, [slot](error_code ec) {
        if (ec) return slot->set_value(tovra::Fail("ping: " + ec.message()));
        slot->set_value({});
      });
    });
    if (done.wait_for(limit) != std::future_status::ready) return tovra::Fail("ping: i/o timeout");
    return done.get();
  }

  // Returns before the socket is closed. It can be called from other threads and more than once,
  // since Shutdown ignores repeats.
  void Close() override {
    asio::post(ioc_, [this] { Shutdown(); });
  }

 private:
  using DialSlot = Slot<std::optional<DialFailure>>;

  // A handler that throws must not end the thread that every call of this connection waits on.
  void RunIo() {
    for (;;) {
      try {
        // Returns normally once the work guard is reset and no operation is left. After an
        // exception Asio allows run() again without a restart. The handler that threw drops its
        // slot, so a waiter whose promise was still unset gets a broken_promise exception instead
        // of waiting forever.
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logger::Log().Errorf("WebSocket I/O handler failed: %s", std::string(e.what()));
      } catch (...) {
        logger::Log().Errorf("WebSocket I/O handler failed");
      }
    }
  }

  // Starts the chain of look-up, TCP connect, TLS for wss, and WebSocket upgrade. Each step either
  // starts the next or ends in FailDial, and one timer spans them all, so a slow look-up leaves
  // less time for the handshakes.
  void StartDial(DialSlot slot) {
    if (closed_) return FailDial(slot, "dial", asio::error::operation_aborted);
    dial_timer_.expires_after(options_.handshake_timeout);
    dial_timer_.async_wait([this](error_code ec) {
      // A cancelled wait arrives with an error. dial_done_ covers the other case: the timer had
      // expired and its handler was already queued when the upgrade finished.
      if (ec || dial_done_) return;
      // Set before Shutdown, so the step that Shutdown interrupts is reported as a timeout.
      dial_timed_out_ = true;
      Shutdown();
    });
    resolver_.async_resolve(options_.url.Host, options_.url.PortOrDefault(),
                            [this, slot](error_code ec, tcp::resolver::results_type results) {
                              // A close after the look-up ended but before this ran found no
                              // socket open; connecting now would open one nothing closes.
                              if (!ec && closed_) ec = asio::error::operation_aborted;
                              if (ec) return FailDial(slot, "dial tcp " + options_.url.Authority(), ec);
                              OnResolved(slot, results);
                            });
  }

  // Tries the resolved endpoints in turn until one accepts; the dial fails only when none does.
  void OnResolved(DialSlot slot, const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(results, [this, slot](error_code ec, const tcp::endpoint&) {
      if (!ec && closed_) ec = asio::error::operation_aborted;
      if (ec) return FailDial(slot, "dial tcp " + options_.url.Authority(), ec);
      // An acknowledgement and the event right behind it must not wait for the peer's
      // delayed ACK.
      error_code nodelay_ec;
      // A failure here is ignored, because the connection works without the option, only with more
      // delay.
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nodelay_ec);
      if constexpr (kTls<Stream>) {
        StartTls(slot);
      } else {
        StartUpgrade(slot);
      }
    });
  }

  // The server name must be set before the handshake, which sends it. It carries DNS names only,
  // so an IP literal goes without one.
  void StartTls(DialSlot slot) requires kTls<Stream> {
    auto& tls = ws_.next_layer();
    const std::string& host = options_.url.Host;
    if (!IsIpLiteral(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      return FailDial(slot, "tls", error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    if (options_.skip_tls_verify) {
      tls.set_verify_mode(ssl::verify_none);
    } else {
      tls.set_verify_mode(ssl::verify_peer);
      // verify_peer alone checks the certificate chain; this callback also ties the certificate to
      // the host that was dialled.
      tls.set_verify_callback(ssl::host_name_verification(host));
    }
    tls.async_handshake(ssl::stream_base::client, [this, slot](error_code ec) {
      if (ec) return FailDial(slot, "tls handshake", ec);
      StartUpgrade(slot);
    });
  }

  void StartUpgrade(DialSlot slot) {
    // Beast's own handshake and idle timeouts and its keep-alive pings are off, because
    // dial_timer_ and deadline_ set the limits and the client sends the pings.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The headers are captured by value because the decorator runs later, while the request is
    // built. set() replaces a field of the same name.
    ws_.set_option(websocket::stream_base::decorator([header = options_.header](websocket::request_type& req) {
      for (const auto& [name, value] : header) req.set(name, value);
    }));
    ws_.read_message_max(0);  // no limit on received messages
    // Sends each message as a single frame.
    ws_.auto_fragment(false);
    ws_.async_handshake(response_, options_.url.Authority(), options_.url.Target, [this, slot](error_code ec) {
      if (ec) return FailDial(slot, "websocket handshake", ec);
      dial_done_ = true;
      dial_timer_.cancel();
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ArmDeadline();
      });
      // Armed before the first pong, so a peer that never answers is dropped too. With the default
      // config the span is 15 s + 10 s = 25 s: the first ping goes out at 15 s and its pong has 10
      // s to arrive.
      ArmDeadline();
      slot->set_value(std::nullopt);
    });
  }

  // The flags are checked before the error code because a timeout and a cancelled dial both close
  // the socket, and the interrupted step then reports only an aborted operation. A declined
  // upgrade means the server did answer over HTTP, so its status and headers are passed on for the
  // log.
  void FailDial(DialSlot slot, const std::string& step, error_code ec) {
    DialFailure failure;
    if (dial_timed_out_) {
      failure.error = tovra::Error(tovra::Sprintf("%s: i/o timeout after %s", step, tovra::DurationString(options_.handshake_timeout)));
    } else if (aborted_) {
      failure.error = tovra::Error(step + ": dial cancelled");
    } else if (ec == websocket::error::upgrade_declined) {
      failure.error = tovra::Error("websocket: bad handshake");
      failure.status = response_.result_int();
      failure.response_headers = HeadersText(response_);
    } else {
      failure.error = tovra::Error(step + ": " + ec.message());
    }
    FailDial(std::move(slot), std::move(failure));
  }

  // Closes first, so the socket and the dial timer are already stopped when the waiter wakes.
  void FailDial(DialSlot slot, DialFailure failure) {
    Shutdown();
    slot->set_value(std::move(failure));
  }

  // The order matters: a passed deadline also sets closed_, so it has to be tested first to keep
  // its own message. A close frame from the peer yields its code and reason, such as "websocket:
  // close 1000 bye".
  std::string ReadError(error_code ec) const {
    if (deadline_passed_) {
      return tovra::Sprintf("read: i/o timeout (no pong within %s)", tovra::DurationString(options_.read_deadline));
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      return tovra::Sprintf("websocket: close %d %s", static_cast<int>(reason.code),
                            std::string(reason.reason.data(), reason.reason.size()));
    }
    if (closed_) return "read: use of closed network connection";
    return "read: " + ec.message();
  }

  // Now plus the configured span; each call replaces the pending deadline.
  void ArmDeadline() {
    if (options_.read_deadline <= std::chrono::nanoseconds::zero() || closed_) return;
    // expires_after cancels a pending wait but cannot recall a handler that is already queued. If
    // wait 4 has expired and a pong then starts wait 5, handler 4 sees the mismatch and leaves the
    // connection open.
    std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(options_.read_deadline);
    deadline_.async_wait([this, generation](error_code ec) {
      if (ec || generation != deadline_generation_) return;
      deadline_passed_ = true;
      Shutdown();
    });
  }

  // Runs on the I/O thread. Setting closed_ first stops later calls and lets queued look-up and
  // connect handlers notice the close. Closing the socket sends no WebSocket close frame; pending
  // operations complete with an error, which releases their waiters.
  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    dial_timer_.cancel();
    deadline_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // Declared first so that it is destroyed last, after the stream, resolver and timers built on
  // it.
  asio::io_context ioc_;
  // Keeps run() from returning while no operation is pending, such as between two reads.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer dial_timer_{ioc_};
  asio::steady_timer deadline_{ioc_};
  beast::flat_buffer buffer_;
  // Filled by the upgrade handshake and read by FailDial, so it has to outlive both.
  websocket::response_type response_;
  DialOptions options_;
  // Touched on the I/O thread only, except aborted_.
  bool closed_ = false;
  bool dial_done_ = false;
  bool dial_timed_out_ = false;
  bool deadline_passed_ = false;
  // Atomic because it is set on whichever thread requests the stop and read on the I/O thread.
  std::atomic<bool> aborted_ = false;
  std::uint64_t deadline_generation_ = 0;
  std::thread io_;  // last: starts once everything it uses exists
};

// On failure the last owner goes away here, so the destructor has joined the I/O thread before the
// caller sees the error.
template <class C>
std::expected<std::shared_ptr<Conn>, DialFailure> Finish(std::shared_ptr<C> conn, const DialOptions& options,
                                                         std::stop_token abort) {
  if (auto failure = conn->Dial(options, abort)) return std::unexpected(std::move(*failure));
  return conn;
}

}  // namespace

// The scheme selects the stream type. Exceptions from setting up or running the dial come back as
// a DialFailure, so callers have one error path.
std::expected<std::shared_ptr<Conn>, DialFailure> Dial(const DialOptions& options, std::stop_token abort) {
  const std::string step = "dial tcp " + options.url.Authority();
  try {
    if (options.url.Scheme == "ws") return Finish(std::make_shared<BeastConn<PlainStream>>(), options, abort);
    if (options.url.Scheme == "wss") {
      std::unique_ptr<ssl::context> tls;
      // Caught separately so that a failed TLS set-up is reported as "tls:" and not as a TCP dial
      // error.
      try {
        tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      } catch (...) {
        return std::unexpected(DialFailure{tovra::Error("tls: " + tovra::CurrentExceptionText())});
      }
      error_code ec;
      tls->set_default_verify_paths(ec);  // the system's roots; SSL_CERT_FILE / SSL_CERT_DIR apply
      if (ec) return std::unexpected(DialFailure{tovra::Error("tls: load root certificates: " + ec.message())});
      return Finish(std::make_shared<BeastConn<TlsStream>>(std::move(tls)), options, abort);
    }
  } catch (...) {
    // A connection's I/O context, socket and thread need a descriptor, a thread and memory.
    return std::unexpected(DialFailure{tovra::Error(step + ": " + tovra::CurrentExceptionText())});
  }
  // Reached only with a scheme other than "ws" or "wss", such as "http"; nothing has been opened
  // by then.
  return std::unexpected(DialFailure{tovra::Error("malformed ws or wss URL")});
}

}  // namespace ws::detail
