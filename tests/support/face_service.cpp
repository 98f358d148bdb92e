/*
 * Answers HTTP requests on a loopback port from a list of persons kept in memory, and records what
 * clients sent. One thread accepts connections and gives each its own thread, which reads requests
 * in turn and passes them to Handle. There a request is recorded, then delayed, then answered by a
 * scripted status or by its route. Tests change and read the same state from their own threads, so
 * it sits behind one mutex, while the stop and down flags are atomic.
 */
#include "support/face_service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

// The cast matters: tolower is undefined for negative values, which a plain char above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of `key="..."` in a header value, or none.
std::optional<std::string> Param(const std::string& value, const std::string& key) {
  const std::string needle = key + "=\"";
  std::size_t at = 0;
  while ((at = value.find(needle, at)) != std::string::npos) {
    // A hit counts only at the start of a parameter. Looking for `name` in `form-data;
    // filename="a.jpg"; name="image"` first hits inside `filename`, after an `e`, and moves on to
    // the real one.
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') {
      std::size_t start = at + needle.size();
      std::size_t end = value.find('"', start);
      if (end == std::string::npos) return std::nullopt;
      return value.substr(start, end - start);
    }
    at += needle.size();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FaceRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return std::nullopt;
}

// Splits a multipart body at its boundary. Without a boundary the result is empty, and a part that
// is cut short ends the scan with the earlier parts kept.
std::vector<FacePart> FaceService::Parts(const FaceRequest& request) {
  std::vector<FacePart> parts;
  const std::string type = request.Header("Content-Type").value_or("");
  const std::size_t b = type.find("boundary=");
  if (b == std::string::npos) return parts;
  // 9 is the length of `boundary=`. The rest of the header is taken as the boundary, so it has to
  // come last and unquoted.
  const std::string delimiter = "--" + type.substr(b + 9);
  const std::string& body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // Two more dashes mark the closing delimiter: for boundary `X`, `--X` opens a part and `--X--`
    // ends the body.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF after the delimiter
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and stays out of the content, which may itself hold line breaks.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FacePart part;
    std::size_t line = at;
    while (line < head_end) {
      std::size_t eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      const std::string header = body.substr(line, eol - line);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        const std::string name = Lower(header.substr(0, colon));
        std::string value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-disposition") {
          part.name = Param(value, "name").value_or("");
          part.filename = Param(value, "filename");
        } else if (name == "content-type") {
          part.contentType = value;
        }
      }
      line = eol + 2;
    }
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips that CRLF, so `at` is on the delimiter again, as the top of the loop expects.
    at = next + 2;
  }
  return parts;
}

struct FaceService::Impl {
  Impl(std::string user, std::string pass) : username(std::move(user)), password(std::move(pass)) {}

  void Serve() {
    while (true) {
      error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) {
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mu);
      // Checked again under the mutex: the destructor sets the flag and shuts the listed sockets
      // in one locked step, so a new socket is either listed in time or dropped here.
      if (stopping) return;
      const int fd = socket.native_handle();
      open_fds.insert(fd);
      // The thread owns the socket and takes its number off the list before the socket closes. A
      // shutdown through the list therefore cannot hit a number that has been reused.
      connections.emplace_back([this, s = std::move(socket), fd]() mutable {
        Connection(s);
        std::lock_guard l(mu);
        open_fds.erase(fd);
      });
    }
  }

  void Connection(tcp::socket& socket) {
    // Lives as long as the connection, because a read may take in bytes of the next request.
    beast::flat_buffer buffer;
    while (true) {
      if (down) return;
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB, too small for large image uploads.
      parser.body_limit(256u * 1024 * 1024);
      error_code ec;
      http::read(socket, buffer, parser, ec);
      // `down` may have been set while the read was blocked; the request is then neither recorded
      // nor answered.
      if (ec || down) return;
      auto req = parser.release();
      http::response<http::string_body> res = Handle(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  http::response<http::string_body> Reply(const http::request<http::string_body>& req, int status,
                                          const std::string& body) {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = body;
    return res;
  }

  http::response<http::string_body> Handle(const http::request<http::string_body>& req) {
    FaceRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::chrono::milliseconds stall{0};
    std::optional<int> status;
    {
      // The stall and status are copied out so that the mutex is free during the delay and the
      // reply.
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (auto it = stalls.find(path); it != stalls.end()) stall = it->second;
      if (auto it = statuses.find(path); it != statuses.end()) status = it->second;
    }
    cv.notify_all();
    if (stall.count() > 0) {
      // Waiting releases the mutex, so other connections go on meanwhile; the destructor's notify
      // cuts the delay short.
      std::unique_lock lock(mu);
      cv.wait_for(lock, stall, [&] { return stopping.load(); });
    }
    // Comes before the routes, so a scripted status changes no state: a login scripted as 500
    // issues no token.
    if (status) return Reply(req, *status, R"({"code":1,"msg":"scripted"})");

    std::lock_guard lock(mu);
    if (path == "/api/auth/login" && r.method == "POST") {
      // With exceptions off, malformed JSON gives a discarded value, which the is_object test
      // turns into a refused login.
      json in = json::parse(r.body, nullptr, false);
      if (!accept_login || !in.is_object() || in.value("name", "") != username || in.value("pass", "") != password) {
        return Reply(req, 200, R"({"code":1,"message":"wrong name or password","success":false})");
      }
      // Numbered from the count so far: the first login gets `face-token-1`, the second
      // `face-token-2`, so a test can tell a renewed login from the first.
      tokens.push_back("face-token-" + std::to_string(tokens.size() + 1));
      json out = {{"code", 0}, {"message", "ok"}, {"success", true},
                  {"data", {{"user", username}, {"token", tokens.back()}, {"userId", 1}}}};
      return Reply(req, 200, out.dump());
    }
    if (path == "/civil/face/person/list" && r.method == "GET") {
      if (list_reply) return Reply(req, 200, *list_reply);
      json rows = json::array();
      for (const FacePerson& p : persons) {
        rows.push_back({{"id", p.id}, {"name", p.name}, {"typeName", p.type}, {"source", p.source},
                        {"imageUrl", "/faces/" + std::to_string(p.id) + ".jpg"}});
      }
      json out = {{"code", 0}, {"msg", "ok"},
                  {"data", {{"total", persons.size()}, {"success", persons.size()}, {"fail", 0}, {"rows", rows}}}};
      return Reply(req, 200, out.dump());
    }
    if (path == "/civil/face/person" && r.method == "DELETE") {
      json in = json::parse(r.body, nullptr, false);
      // is_object comes first because indexing another kind of JSON value by key throws. A missing
      // `ids` reads as null and gets the 400.
      if (!in.is_object() || !in["ids"].is_array()) return Reply(req, 400, R"({"code":1,"msg":"no ids"})");
      for (const json& id : in["ids"]) {
        if (!id.is_number_integer()) continue;
        const auto n = id.get<std::int64_t>();
        // An id that matches nobody is passed over, and the reply still reports success.
        std::erase_if(persons, [&](const FacePerson& p) { return p.id == n; });
      }
      return Reply(req, 200, R"({"code":0,"msg":"ok"})");
    }
    if (path == "/civil/face/person/add" && r.method == "POST") {
      FacePerson p;
      p.id = next_id++;
      for (FacePart& part : Parts(r)) {
        if (part.name == "name") p.name = part.content;
        if (part.name == "type") p.type = part.content;
        if (part.name == "source") p.source = part.content;
        if (part.name == "group_name") p.group = part.content;
        // Tested last because it moves the content out of the part. Parts with other names are
        // ignored, and absent fields keep their defaults.
        if (part.name == "image") {
          p.imageName = part.filename.value_or("");
          p.image = std::move(part.content);
        }
      }
      persons.push_back(std::move(p));
      return Reply(req, 200, R"({"code":0,"msg":"ok"})");
    }
    return Reply(req, 404, R"({"code":404,"msg":"not found"})");
  }

  const std::string username;
  const std::string password;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::atomic<bool> stopping = false;
  std::atomic<bool> down = false;

  // Guards the members below it except `server`. `connections` is also read without it, once the
  // accepting thread has ended.
  mutable std::mutex mu;
  std::condition_variable cv;  // a request arrived, or the stand-in ends
  bool accept_login = true;
  std::vector<FacePerson> persons;
  std::int64_t next_id = 1;
  std::vector<FaceRequest> requests;
  std::vector<std::string> tokens;
  std::map<std::string, int> statuses;
  std::map<std::string, std::chrono::milliseconds> stalls;
  std::optional<std::string> list_reply;
  std::set<int> open_fds;
  std::vector<std::thread> connections;
  std::thread server;
};

FaceService::FaceService(std::string username, std::string password)
    : impl_(std::make_shared<Impl>(std::move(username), std::move(password))) {
  // Port 0 lets the system pick a free one, read back after bind. Listening starts before the
  // thread does, so a client can connect as soon as the constructor returns.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->server = std::thread([impl = impl_] { impl->Serve(); });
}

// Stops in an order that lets the joins finish: flag and shutdowns first, to wake blocked reads,
// then the notify for stalled replies, then the listening socket, to wake accept.
FaceService::~FaceService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined first, since only this thread adds connections. The mutex must be free here, because
  // connection threads take it as they end.
  impl_->server.join();
  for (std::thread& t : impl_->connections) t.join();
}

std::uint16_t FaceService::Port() const { return impl_->port; }
std::string FaceService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FaceService::SetPersons(std::vector<FacePerson> persons) {
  std::lock_guard lock(impl_->mu);
  // Keeps later additions from reusing an id: after persons 3 and 7 the next one added gets 8. The
  // counter never goes back.
  for (const FacePerson& p : persons) impl_->next_id = std::max(impl_->next_id, p.id + 1);
  impl_->persons = std::move(persons);
}

std::vector<FacePerson> FaceService::Persons() const {
  std::lock_guard lock(impl_->mu);
  return impl_->persons;
}

std::vector<FaceRequest> FaceService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FaceRequest> FaceService::Requests(const std::string& method, const std::string& path) const {
  std::vector<FaceRequest> out;
  // Works on the copy that Requests() returns, so moving entries out leaves the record whole.
  for (FaceRequest& r : Requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

// Counts from the start of the service, not from this call, so requests already recorded count
// towards `n`. A request is recorded before its reply, so the client may still be waiting when
// this returns true.
bool FaceService::WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::ranges::count_if(impl_->requests, [&](const FaceRequest& r) {
             return r.method == method && r.target.substr(0, r.target.find('?')) == path;
           }) >= static_cast<std::ptrdiff_t>(n);
  });
}

std::vector<std::string> FaceService::Tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

void FaceService::SetDown(bool down) {
  // Set before the shutdowns, so a connection that misses them finds the flag before its next
  // read. The port keeps listening: clients can connect but get no answer.
  impl_->down = down;
  if (!down) return;
  // Kept-alive connections go too.
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

void FaceService::SetAcceptLogin(bool accept) {
  std::lock_guard lock(impl_->mu);
  impl_->accept_login = accept;
}

// The path is matched without its query. Even 200 gives the scripted body instead of the route's.
void FaceService::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->statuses[path] = status;
}

// Replaces the whole list body, valid JSON or not; an empty optional brings the stored persons
// back.
void FaceService::SetListReply(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->list_reply = std::move(body);
}

// Applies before a scripted status too; a stall of zero turns the delay off.
void FaceService::SetStall(const std::string& path, std::chrono::milliseconds stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stalls[path] = stall;
}

}  // namespace support
