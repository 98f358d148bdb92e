// The HTTP server: routes found first, then the middlewares run around the found handler (or
// around the not-found and method-not-allowed handlers), outermost first; errors that come out
// of the chain go to the error handler, which makes the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/context.hpp"
#include "router/error.hpp"
#include "router/http_log.hpp"
#include "router/limits.hpp"
#include "tovra/error.hpp"

namespace router {

class Listener;

using HandlerFunc = std::function<Status(Context&)>;
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc next)>;
using ErrorHandler = std::function<void(const Error&, Context&)>;

class Server {
 public:
  explicit Server(const Limits& limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set-up, before Start. Middlewares run in the order added, the first outermost.
  void Use(MiddlewareFunc middleware);
  // A path ending in "*" matches every path it begins; an exact path wins over such a prefix.
  // HEAD requests are served by the GET routes.
  void Add(const std::string& method, const std::string& path, HandlerFunc handler);
  void GET(const std::string& path, HandlerFunc handler) { Add("GET", path, std::move(handler)); }
  // Serves the files of the folder `root` under `prefix`; paths are kept inside the folder.
  void Static(const std::string& prefix, const std::string& root);
  void SetErrorHandler(ErrorHandler handler);
  void HandleError(const Error& err, Context& c);
  HTTPLog& Logger() { return log_; }

  // Binds "host:port"; port 0 takes any free port.
  tovra::Status Listen(const std::string& address);
  // The bound port, 0 before Listen.
  int Port() const { return port_.load(); }
  // Serves until Shutdown, then fails with "http: Server closed".
  tovra::Status Serve();
  // Listen, the line "⇨ http server started on <address>" on standard output, then Serve.
  tovra::Status Start(const std::string& address);
  // Stops taking connections and waits up to `deadline` for the requests under way.
  tovra::Status Shutdown(std::chrono::nanoseconds deadline);

 private:
  struct Route {
    std::string method, path;
    HandlerFunc handler;
  };
  // The handler for the request, the registered path it matched and whether that is a route.
  struct Found {
    HandlerFunc handler;
    std::string path;
    bool routed = false;
  };
  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void Answer(Context& c);
  Found Find(const std::string& method, const std::string& path);

  std::unique_ptr<Listener> http_;
  std::vector<Route> routes_;
  std::vector<MiddlewareFunc> middlewares_;
  ErrorHandler error_handler_;
  HTTPLog log_;
  std::string host_;
  int listen_socket_ = -1;  // the last socket the library made to listen on
  std::atomic<int> port_{0};  // read by other tasks while Start runs

  std::mutex mu_;
  std::condition_variable served_;
  bool shutdown_ = false;
  bool serving_ = false;
};

}  // namespace router
