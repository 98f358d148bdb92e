#include "router/server.hpp"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "router/listener.hpp"
#include "router/static_files.hpp"

namespace router {
namespace {

bool Matches(const std::string& pattern, const std::string& path) {
  if (pattern.ends_with('*')) return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == path;
}

Status NotFound(Context&) { return Fail(Error::HTTP(404)); }

// The library keeps a connection for the next request and would take the rest of an unread body
// for one. A content provider that reports failure once the answer is written makes it close the
// connection instead.
void CloseAfterAnswer(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (!res.content_provider_) {
    auto body = std::make_shared<const std::string>(std::exchange(res.body, {}));
    res.set_header("Content-Length", std::to_string(body->size()));
    res.content_length_ = 0;
    res.is_chunked_content_provider_ = false;
    res.content_provider_ = [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset < body->size()) (void)sink.write(body->data() + offset, body->size() - offset);
      return false;
    };
    return;
  }
  res.content_provider_ = [inner = std::move(res.content_provider_)](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
    std::size_t written = 0;
    auto write = sink.write;
    sink.write = [&](const char* data, std::size_t n) {
      written += n;
      return write(data, n);
    };
    bool ok = inner(offset, length, sink);
    sink.write = write;
    return ok && written < length;
  };
}

}  // namespace

Server::Server(const Limits& limits) : http_(std::make_unique<Listener>(limits, log_)) {
  // Address reuse for a quick restart, but no port sharing: a second server on a taken port
  // must fail to start rather than split the requests with the first.
  // Headers and body leave as separate writes: without this the second waits for the peer's
  // delayed acknowledgement (tens of milliseconds per answer).
  http_->set_tcp_nodelay(true);
  http_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = sock;
  });
  // A client that waits for "100 Continue" before its body gets the final answer instead when
  // no route takes the request, and sends no body at all.
  http_->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    try {
      if (Find(req.method, req.path).routed) return 100;
      Dispatch(req, res, nullptr);
      return res.status;
    } catch (...) {
      return 100;  // served the usual way
    }
  });
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Dispatch(req, res, &reader);
  };
  http_->Get(".*", plain);  // HEAD as well
  http_->Options(".*", plain);
  http_->Post(".*", with_body);
  http_->Put(".*", with_body);
  http_->Patch(".*", with_body);
  http_->Delete(".*", with_body);
  // What the library answers itself (a malformed request, an unknown method) also gets the
  // error handler's answer; answers made by the chain already have theirs.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_ || res.has_header("Content-Type") || !error_handler_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        try {
          Context c(*this, req, res, nullptr);
          error_handler_(Error::HTTP(res.status), c);
        } catch (...) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
}

Server::~Server() = default;

void Server::Use(MiddlewareFunc middleware) { middlewares_.push_back(std::move(middleware)); }

void Server::Add(const std::string& method, const std::string& path, HandlerFunc handler) {
  routes_.push_back({method, path, std::move(handler)});
}

void Server::Static(const std::string& prefix, const std::string& root) {
  std::string base = prefix.ends_with('/') ? prefix : prefix + "/";
  GET(base + "*", StaticHandler(base, std::filesystem::absolute(root)));
}

void Server::SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }

void Server::HandleError(const Error& err, Context& c) {
  if (error_handler_) {
    error_handler_(err, c);
  } else if (!c.Committed()) {
    int code = err.IsHTTP() ? err.Code() : 500;
    (void)c.Blob(code, "text/plain", StatusText(code));
  }
}

Server::Found Server::Find(const std::string& method, const std::string& path) {
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  const Route* best = nullptr;
  std::size_t best_rank = 0;
  std::string allowed;
  for (const Route& r : routes_) {
    if (!Matches(r.path, path)) continue;
    if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
    // An exact path outranks every prefix, a longer prefix a shorter one.
    std::size_t rank = r.path.ends_with('*') ? r.path.size() : std::string::npos;
    if (r.method == wanted && (best == nullptr || rank > best_rank)) {
      best = &r;
      best_rank = rank;
    }
  }
  if (best != nullptr) return {best->handler, best->path, true};
  if (allowed.empty()) return {NotFound, path};
  return {[allowed](Context& c) -> Status {
            c.Response().set_header("Allow", allowed);
            return Fail(Error::HTTP(405));
          },
          path};
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Context c(*this, req, res, reader);
  Answer(c);
  if (c.BodyUnread()) CloseAfterAnswer(res);
}

void Server::Answer(Context& c) {
  std::string failure;
  try {
    auto [handler, path, routed] = Find(c.Method(), c.Request().path);
    c.SetPath(path);
    c.SetRouted(routed);
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(std::move(handler));
    if (Status st = handler(c); !st) HandleError(st.error(), c);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Outside the recovery middleware (or without one): still an answer, not a dropped request.
  try {
    HandleError(Error(tovra::Error(failure)), c);
  } catch (...) {
  }
  if (!c.Committed()) (void)c.Blob(500, "text/plain", StatusText(500));
}

tovra::Status Server::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return tovra::Fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return tovra::Fail("listen tcp " + address + ": invalid port");
  }
  errno = 0;
  int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    return tovra::Fail("listen tcp " + address + ": " + (err != 0 ? std::strerror(err) : "cannot listen"));
  }
  // The library listens with a backlog of 5: while a connection's task is being started, a burst
  // of new connections would have their handshakes dropped and retried a second or more later.
  (void)::listen(listen_socket_, SOMAXCONN);
  host_ = host;
  port_ = bound;
  return {};
}

tovra::Status Server::Serve() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return tovra::Fail("http: Server closed");
    serving_ = true;
  }
  bool ok = http_->Run();
  bool closed;
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    closed = shutdown_;
  }
  served_.notify_all();
  if (closed) return tovra::Fail("http: Server closed");
  return tovra::Fail(ok ? "http: server stopped" : "http: cannot accept connections");
}

tovra::Status Server::Start(const std::string& address) {
  if (auto st = Listen(address); !st) return st;
  std::string shown = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  std::printf("⇨ http server started on %s\n", shown.c_str());
  std::fflush(stdout);
  return Serve();
}

tovra::Status Server::Shutdown(std::chrono::nanoseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mu_);
  shutdown_ = true;
  if (!serving_) return {};
  // Stops taking connections (also before the accepting has begun); Serve returns once the
  // requests under way are answered.
  http_->Stop();
  if (!served_.wait_until(lock, until, [&] { return !serving_; })) return tovra::Fail("context deadline exceeded");
  return {};
}

}  // namespace router
