/*
 * One catch-all handler serves POST and GET alike: it records the request, picks the path's
 * scripted reply and sends it, late or only at shutdown if the script says so. Handlers run on the
 * HTTP server's workers while the test scripts and reads from its own thread, so requests, scripts
 * and reply counters share one mutex. A single condition variable wakes both tests waiting for
 * requests and handlers holding a reply.
 */
#include "support/gateway.hpp"

#include <thread>

#include "support/test_certificate.hpp"

namespace support {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> GatewayRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return std::nullopt;
}

Gateway::Gateway() : server_(MakeTestCertificate()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    GatewayRequest r{req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    // Next locks mu_ itself and the mutex is not recursive, so the lock above has to be gone by
    // here. The delay is slept without it too, which lets other requests through meanwhile.
    const GatewayReply reply = Next(req.path);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.held) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return ending_; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  server_.Routes().Post(R"(/.*)", handle);
  server_.Routes().Get(R"(/.*)", handle);
  server_.Start();
}

// ending_ has to be set before Stop: Stop joins the serving thread, which waits for its workers,
// and a held reply would keep its worker forever.
Gateway::~Gateway() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

std::string Gateway::Domain() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
std::string Gateway::Url(const std::string& path) const { return server_.Url(path); }

void Gateway::Script(const std::string& path, std::vector<GatewayReply> replies) {
  std::lock_guard lock(mu_);
  script_[path] = std::move(replies);
  // Scripting a path again starts over at the first new reply.
  answered_[path] = 0;
}

GatewayReply Gateway::Next(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = script_.find(path);
  // An empty script counts as none, which also keeps size() - 1 below from wrapping around.
  if (it == script_.end() || it->second.empty()) return {404, R"({"code":404})"};
  std::size_t& n = answered_[path];
  // With two replies the counter runs 0, 1, 2 and the index 0, 1, 1, so the last one repeats.
  const GatewayReply& reply = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return reply;
}

std::vector<GatewayRequest> Gateway::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<GatewayRequest> Gateway::Requests(const std::string& path) const {
  std::vector<GatewayRequest> out;
  // Requests() hands out a copy, so moving from its elements leaves the record whole.
  for (GatewayRequest& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool Gateway::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const GatewayRequest& r : requests_) seen += r.path == path ? 1 : 0;
    return seen >= n;
  });
}

}  // namespace support
