// One request and its answer as handlers and middlewares see them.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "router/error.hpp"
#include "tovra/json.hpp"

namespace router {

class Server;

class Context {
 public:
  // `reader` reads the request body; null when the server does not offer one for this method.
  Context(Server& server, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

  Server& Owner() { return server_; }
  const httplib::Request& Request() const { return req_; }
  httplib::Response& Response() { return res_; }

  const std::string& Method() const { return req_.method; }
  // The registered path of the route that serves the request ("/web/dashboard/system/info",
  // "/*"); the request path when no route matched.
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  // Whether a route serves the request (not the not-found or method-not-allowed answer).
  bool Routed() const { return routed_; }
  void SetRouted(bool routed) { routed_ = routed; }
  // The request target as received: path and query.
  const std::string& RequestURI() const { return req_.target; }
  // The client address: X-Forwarded-For (its first entry), X-Real-Ip, else the peer.
  std::string RealIP() const;
  bool HasQueryParam(const std::string& name) const { return req_.has_param(name); }

  // The answer's status: 200 until one is set.
  int StatusCode() const { return res_.status > 0 ? res_.status : 200; }
  // True once an answer has been made.
  bool Committed() const { return committed_; }

  // Answers with the JSON of `value` ("application/json"), indented when the query has "pretty".
  template <class T>
  router::Status JSON(int code, const T& value) {
    auto text = HasQueryParam("pretty") ? tovra::MarshalIndent(value) : tovra::Marshal(value);
    if (!text) return Fail(text.error());
    return Blob(code, "application/json", *text + "\n");
  }
  router::Status Blob(int code, const std::string& content_type, std::string body);
  router::Status NoContent(int code);
  // Answers with `size` bytes that `provider` writes as the client takes them.
  router::Status Stream(int code, const std::string& content_type, std::size_t size, httplib::ContentProvider provider);

  // Hands `err` to the server's error handler, which makes the answer.
  void HandleError(const router::Error& err);

  // Whether the request carries a body (a length above 0, or chunks).
  bool HasBody() const;
  std::optional<std::uint64_t> ContentLength() const;
  // Reads the whole body, failing with 413 once it passes `limit` bytes. Once.
  router::Status ReadBody(std::uint64_t limit);
  const std::string& Body() const { return body_; }
  // A body the request carries and nothing read to its end: the connection cannot take another
  // request after it.
  bool BodyUnread() const { return HasBody() && !body_consumed_; }

 private:
  Server& server_;
  const httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader* reader_;
  std::string path_;
  bool routed_ = false;
  bool committed_ = false;
  bool body_read_ = false;
  bool body_consumed_ = false;
  std::string body_;
};

}  // namespace router
