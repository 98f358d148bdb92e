/*
 * Runs an httplib server on its own thread and watches it through two hooks: a task queue that
 * counts connections, and a pre-routing handler that counts requests and can park them. The hooks
 * hold the counter and the gate by shared pointer, and the gate's mutex covers all request state.
 * Start returns once the server is running; Stop frees parked requests before it joins, since the
 * serving thread waits for its workers.
 */
#include "support/http_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace support {
namespace {

// The server's worker pool; each accepted connection is one task.
class CountingPool : public httplib::TaskQueue {
 public:
  // Eight workers serve eight connections at a time; a parked request or an idle kept-alive
  // connection uses one up, and further connections queue.
  explicit CountingPool(std::shared_ptr<std::atomic<int>> count) : pool_(8), count_(std::move(count)) {}
  void enqueue(std::function<void()> fn) override {
    // Counted when queued, so a connection still waiting for a worker is included.
    count_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<std::atomic<int>> count_;
};

// The server's context takes its own references, so these only live through construction.
struct ParsedCertificate {
  explicit ParsedCertificate(const TestCertificate& pem) {
    // The BIO reads the PEM text in place. BIO_free accepts null, so a failure at either step just
    // leaves the pointer null for the check at the end.
    BIO* bio = BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size()));
    if (bio != nullptr) cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size()));
    if (bio != nullptr) key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr || key == nullptr) throw std::runtime_error("HttpServer: unreadable certificate");
  }
  ~ParsedCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ParsedCertificate(const ParsedCertificate&) = delete;
  ParsedCertificate& operator=(const ParsedCertificate&) = delete;

  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

std::unique_ptr<httplib::Server> MakeTlsServer(const TestCertificate& pem) {
  ParsedCertificate parsed(pem);
  return std::make_unique<httplib::SSLServer>(parsed.cert, parsed.key);
}

}  // namespace

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) { Observe(); }

HttpServer::HttpServer(const TestCertificate& cert) : server_(MakeTlsServer(cert)), tls_(true) { Observe(); }

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Observe() {
  // An idle kept-alive connection holds its worker until this passes, and Stop waits for it.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // httplib calls this when it starts to listen and deletes the pool itself.
  server_->new_task_queue = [count = connections_] { return new CountingPool(count); };
  server_->set_pre_routing_handler([gate = gate_](const httplib::Request& req, httplib::Response&) {
    std::unique_lock lock(gate->mu);
    ++gate->requests;
    if (gate->hold && req.path.starts_with(*gate->hold)) {
      ++gate->held;
      gate->cv.notify_all();
      // Waiting for the count to change, not for an empty hold, frees this request even if Hold is
      // called again at once: parked at 0, it goes on when the count is 1, whatever hold says by
      // then.
      const int releases = gate->releases;
      gate->cv.wait(lock, [&] { return gate->releases != releases; });
    }
    // Unhandled lets httplib go on to the registered route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void HttpServer::Hold(std::string path) {
  std::lock_guard lock(gate_->mu);
  gate_->hold = std::move(path);
}

void HttpServer::Release() {
  std::lock_guard lock(gate_->mu);
  gate_->hold.reset();
  ++gate_->releases;
  gate_->cv.notify_all();
}

int HttpServer::Requests() const {
  std::lock_guard lock(gate_->mu);
  return gate_->requests;
}

// held only ever grows, so `n` counts every request parked since construction, not those parked
// now.
bool HttpServer::WaitForHeld(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(gate_->mu);
  return gate_->cv.wait_for(lock, timeout, [&] { return gate_->held >= n; });
}

void HttpServer::Start() {
  if (!server_->is_valid()) throw std::runtime_error("HttpServer: invalid server setup");
  // Binding here rather than on the thread means the port is known, and a bind failure reaches the
  // caller, before anything is served.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only acts on a running server, so Stop must not come before this.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::Stop() {
  // Makes a second Stop, or one without a Start, do nothing; the destructor relies on it.
  if (!thread_.joinable()) return;
  Release();
  server_->stop();
  thread_.join();
}

std::string HttpServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace support
