/*
 * A WebSocket server, plain or TLS, whose acceptor and sessions are worked by one I/O thread. Test
 * threads hand work to that thread with OnIo and wait for it; results come back as frames and
 * counters under a mutex, with a condition variable to wake waiting tests. A connection passes the
 * TLS handshake if there is one, then the HTTP request and the upgrade check, and only then is
 * registered and read. Closing connections bumps a generation number that also catches those still
 * on their way through these steps.
 */
#include "support/platform.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold for bytes above
  // 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // One last look at the deadline, in case the condition came true during the final sleep.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<std::string> PlatformRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Names must match exactly here, letter case included.
    if (n == name) return v;
  }
  return std::nullopt;
}

// Hides the stream type, so that plain and TLS sessions fit in one set and share one way to send
// and close.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(std::shared_ptr<const std::string> data, bool text) = 0;
  virtual void Close() = 0;
  // Position in the order of registration, from 1; 0 until registered.
  int number = 0;
};

struct Platform::Impl {
  explicit Impl(PlatformOptions o) : options(std::move(o)) {
    if (options.tls) {
      if (!options.certificate) options.certificate = MakeTestCertificate();
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.certificate->cert_pem));
      tls->use_private_key(asio::buffer(options.certificate->key_pem), ssl::context::pem);
    }
  }

  // Runs `f` on the I/O thread and waits for it.
  template <class F>
  void OnIo(F f) {
    // Capturing by reference works because the caller stays blocked until the posted work is done.
    // Calling this on the I/O thread itself would deadlock, as it would wait for work only it can
    // run.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  void Listen();
  void Accept();
  // Runs on the I/O thread. Sessions are dropped from the set at once, while their pending
  // operations still hold them and fail later; Unregister then finds nothing to remove.
  void CloseAll() {
    ++generation;
    for (const auto& s : sessions) s->Close();
    sessions.clear();
    std::lock_guard lock(mu);
    open = 0;
  }

  void Register(const std::shared_ptr<SessionBase>& s) {
    sessions.insert(s);
    std::lock_guard lock(mu);
    // connections is the total ever registered, open the number registered now.
    s->number = ++connections;
    ++open;
    cv.notify_all();
  }
  void Unregister(const std::shared_ptr<SessionBase>& s) {
    // Already removed by CloseAll, which set open to 0; counting down again would give -1.
    if (sessions.erase(s) == 0) return;
    std::lock_guard lock(mu);
    --open;
  }
  void Record(PlatformFrame frame) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
    cv.notify_all();
  }
  void RecordRequest(const http::request<http::string_body>& req, bool refused) {
    PlatformRequest r;
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::lock_guard lock(mu);
    last_request = std::move(r);
    if (refused) ++refusals;
  }
  // An empty path or header name in the options means no such demand. The target is compared
  // whole, query included, so "/a?x=1" fails for "/a". Header names ignore letter case, values do
  // not, and the first header of that name decides.
  bool Expected(const http::request<http::string_body>& req) const {
    if (!options.path.empty() && req.target() != options.path) return false;
    if (options.header_name.empty()) return true;
    for (const auto& f : req) {
      if (Lower(std::string(f.name_string())) == Lower(options.header_name)) return f.value() == options.header_value;
    }
    return false;
  }

  PlatformOptions options;
  std::unique_ptr<ssl::context> tls;
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, as after Kill, so that Restart still
  // finds a working thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<tcp::acceptor> acceptor;  // I/O thread only
  // 0 until the first Listen, which lets the system choose; kept afterwards so that Restart gets
  // the same port.
  std::uint16_t port = 0;
  std::set<std::shared_ptr<SessionBase>> sessions;  // I/O thread only
  // Counts CloseAll calls, so that a handshake still finishing when connections were closed
  // closes its connection too (I/O thread only).
  int generation = 0;
  // Atomic because the test's thread and the I/O thread touch these two without the mutex.
  std::atomic<bool> silent = false;
  std::atomic<int> pings = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<PlatformFrame> frames;
  int connections = 0;
  int open = 0;
  int refusals = 0;
  std::optional<PlatformRequest> last_request;

  std::thread io;
};

namespace {

// One client connection, run entirely on the I/O thread. Each step starts the next from its
// completion handler, and each handler holds a shared pointer to the session, so it lives while an
// operation is pending, even when it is not registered.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Platform::Impl& p, tcp::socket socket) requires(!kTls) : p_(p), ws_(std::move(socket)) {}
  Session(Platform::Impl& p, tcp::socket socket) requires kTls : p_(p), ws_(std::move(socket), *p.tls) {}

  void Run() {
    // Taken before the first asynchronous step, so that a CloseAll during any later one shows as a
    // difference.
    generation_ = p_.generation;
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void Send(std::shared_ptr<const std::string> data, bool text) override {
    // The message being written stays at the front, as Beast allows one write at a time. Size 1
    // means nothing was in flight, so writing starts here; at size 2 or more the handler in
    // WriteNext gets to it.
    queue_.emplace_back(std::move(data), text);
    if (queue_.size() == 1) WriteNext();
  }

  // Closes the TCP socket with no WebSocket close frame, so the client sees a lost connection.
  // Pending operations then end with an error and let go of the session.
  void Close() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void ReadRequest() {
    http::async_read(ws_.next_layer(), buffer_, req_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->Upgrade();
    });
  }

  void Upgrade() {
    bool ok = websocket::is_upgrade(req_) && p_.Expected(req_);
    // Recorded before any answer goes out, so a refused client's request can be looked up too.
    p_.RecordRequest(req_, !ok);
    if (!ok) {
      // The response is a member because it has to outlive the asynchronous write.
      res_ = {http::status::forbidden, req_.version()};
      res_.set(http::field::content_type, "text/plain");
      res_.body() = "forbidden";
      res_.prepare_payload();
      http::async_write(ws_.next_layer(), res_, [self = this->shared_from_this()](error_code, std::size_t) { self->Close(); });
      return;
    }
    // 0 lifts Beast's limit on message size.
    ws_.read_message_max(0);
    // The stream stores this callback and the session owns the stream, so a plain `this` suffices;
    // a shared pointer would keep the session alive forever. Beast handles control frames only
    // while reading, so a silent session neither counts nor answers pings.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++p_.pings;
    });
    // Fixed at the upgrade: SetSilent changes later connections, not those already open.
    silent_ = p_.silent;
    ws_.async_accept(req_, [self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      // Not yet registered, this session was out of CloseAll's reach. One that began at generation
      // 0 and finds 1 here closes itself.
      if (self->generation_ != self->p_.generation) {
        self->Close();
        return;
      }
      self->p_.Register(self);
      // A silent session never learns that its client has gone, so it counts as open until
      // CloseAll.
      if (!self->silent_) self->Read();
    });
  }

  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      // The client's close and a cut socket both end up here, and not reading again ends the
      // session.
      if (ec) {
        self->p_.Unregister(self);
        return;
      }
      std::string data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      bool text = self->ws_.got_text();
      // The echo takes a copy, as the record below moves the data away.
      if (self->p_.options.echo) self->Send(std::make_shared<const std::string>(data), text);
      self->p_.Record(PlatformFrame{std::move(data), text, self->number});
      self->Read();
    });
  }

  void WriteNext() {
    // Text or binary is a setting of the stream, so it is set anew for each message.
    ws_.binary(!queue_.front().second);
    ws_.async_write(asio::buffer(*queue_.front().first), [self = this->shared_from_this()](error_code ec, std::size_t) {
      // Only now may the string go: the write was reading from it until this handler ran.
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  Platform::Impl& p_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::deque<std::pair<std::shared_ptr<const std::string>, bool>> queue_;
  bool silent_ = false;
  int generation_ = 0;  // of the platform's connections when this one was accepted
};

}  // namespace

void Platform::Impl::Listen() {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.emplace(ioc);
  acceptor->open(endpoint.protocol());
  // Lets Restart bind the port again while old connections still linger in TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  port = acceptor->local_endpoint().port();
  Accept();
}

void Platform::Impl::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by Kill
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket))->Run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->Run();
    }
    // Kill may have run between the accept and this handler, in which case the acceptor is gone.
    if (acceptor && acceptor->is_open()) Accept();
  });
}

Platform::Platform(PlatformOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->io = std::thread([impl = impl_.get()] {
    // An exception from a handler leaves run(); going round again keeps the remaining connections
    // served. A normal return means the work guard is gone and nothing is pending.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "stand-in platform: handler failed: %s\n", e.what());
      }
    }
  });
  // The thread has to be running first, or OnIo would wait forever. Once this returns, the port is
  // known.
  impl_->OnIo([impl = impl_.get()] { impl->Listen(); });
}

// Kill needs the I/O thread, so it comes before the guard is released. With all sockets closed the
// pending handlers run out, run() returns and the join can finish.
Platform::~Platform() {
  Kill();
  impl_->work.reset();
  impl_->io.join();
}

std::uint16_t Platform::Port() const { return impl_->port; }

std::string Platform::Url(const std::string& path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string Platform::Url() const { return Url(impl_->options.path.empty() ? "/" : impl_->options.path); }

namespace {
// True means the message was queued on the connection registered last, not that it arrived; false
// means none is registered.
bool SendToNewest(Platform::Impl& impl, std::string data, bool text) {
  bool sent = false;
  auto shared = std::make_shared<const std::string>(std::move(data));
  impl.OnIo([&] {
    SessionBase* newest = nullptr;
    for (const auto& s : impl.sessions) {
      if (newest == nullptr || s->number > newest->number) newest = s.get();
    }
    if (newest != nullptr) {
      newest->Send(shared, text);
      sent = true;
    }
  });
  return sent;
}
}  // namespace

bool Platform::SendText(const std::string& text) { return SendToNewest(*impl_, text, true); }
bool Platform::SendBinary(const std::string& data) { return SendToNewest(*impl_, data, false); }

void Platform::SetSilent(bool silent) { impl_->silent = silent; }

void Platform::Kill() {
  impl_->OnIo([impl = impl_.get()] {
    // A second Kill finds no acceptor and only closes connections again.
    if (impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
      impl->acceptor.reset();
    }
    impl->CloseAll();
  });
}

void Platform::Restart() {
  impl_->OnIo([impl = impl_.get()] {
    // Does nothing while already listening.
    if (!impl->acceptor) impl->Listen();
  });
}

// The acceptor stays open, so clients can dial again at once.
void Platform::DropConnections() {
  impl_->OnIo([impl = impl_.get()] { impl->CloseAll(); });
}

// When the wait runs out this returns the frames so far, so callers have to check the size.
std::vector<PlatformFrame> Platform::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
  return impl_->frames;
}

// Same wait, without copying the frames.
std::size_t Platform::WaitForFrameCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
  return impl_->frames.size();
}

std::vector<PlatformFrame> Platform::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

// Counts every connection since the start: a client that dropped and came back makes 2.
bool Platform::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections >= n; });
}

int Platform::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int Platform::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

int Platform::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

int Platform::Pings() const { return impl_->pings; }

std::optional<PlatformRequest> Platform::LastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_request;
}

}  // namespace support
