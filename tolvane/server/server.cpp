/*
 * Links the agent to the platform over WebSocket and works through incoming frames one at a time.
 * Run starts the client and two threads; the dispatcher then waits at a gate until StartDispatch
 * declares the handler table complete. From there a frame is popped, decoded, passed to the
 * handler registered for its type and answered with the outcome. Handlers must be registered
 * before the gate opens, since the dispatcher reads the table without a lock. Stop cancels, closes
 * the client and joins both threads.
 */
#include "server/server.hpp"

#include <exception>

#include "app/ws_message.hpp"
#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/loops.hpp"
#include "tovra/shared.hpp"

namespace server {
namespace {

// The answer to every frame: {"code":0,"message":"success"} or {"code":1,"message":<error>}.
struct Acknowledgement {
  std::int32_t Code = 0;
  std::string Message;

  static constexpr auto Fields() {
    using Self = Acknowledgement;
    return std::tuple{TOVRA_FIELD(Code, "code"), TOVRA_FIELD(Message, "message")};
  }
};

tovra::SharedSlot<Server> current;

}  // namespace

// tasks_ctx_ is built from the member ctx_, which is declared first and so is ready; the parameter
// has been moved from by then.
Server::Server(tovra::ContextPtr ctx, ws::ClientConfig link)
    : ctx_(std::move(ctx)), tasks_ctx_(tovra::Context::WithCancel(ctx_)), link_(std::move(link)) {}

Server::~Server() { Stop(); }

void Server::RegisterMessage(const std::string& messageType, std::shared_ptr<IMessage> handler) {
  std::lock_guard lock(gate_mu_);
  if (dispatching_) {
    logger::Log().Errorf("register message %s ignored: the dispatcher is running", messageType);
    return;
  }
  m_[messageType] = std::move(handler);
}

void Server::Run() {
  auto cfg = config::Cfg();
  ws::ClientConfig link = link_;
  link.URL = PlatformURL(cfg->WebSocketServerAddress, config::GetSerialNumber());
  // The configured secret becomes the only header set here, and none is set when its key is empty.
  link.Header.clear();
  if (!cfg->QuerySecret.Key.empty()) link.Header[cfg->QuerySecret.Key] = cfg->QuerySecret.Value;
  logger::Log().Infof("connecting to WebSocket server: %s", link.URL);

  auto client = ws::NewClient(std::move(link));
  // Stored before the threads start: both load it first thing and use it without a null check.
  client_.store(client);
  // Its waits for a thread end with the agent's cancellation too.
  client->Start(tasks_ctx_);
  const auto retry = client->Config().ReconnectInterval;
  dispatcher_ =
      tovra::StartThread(tasks_ctx_, retry, "dispatcher task failed: %s", [this](std::stop_token) { Dispatch(); });
  notices_ = tovra::StartThread(tasks_ctx_, retry, "connection notice task failed: %s",
                                [this](std::stop_token stop) { TakeNotices(stop); });
}

// Set under the lock so that a dispatcher about to wait cannot miss it. A call before Run works
// too, as the flag is tested before waiting.
void Server::StartDispatch() {
  std::lock_guard lock(gate_mu_);
  dispatching_ = true;
  gate_cv_.notify_all();
}

tovra::Status Server::SendMessage(const ws::Message& msg) {
  auto client = client_.load();
  if (!client) return tovra::Fail("platform link not running");
  return client->SendMessage(msg);
}

// Cancelling comes first, as it frees the dispatcher from the gate or an empty queue. The last
// join waits for a running handler to return, so a handler must not call Stop: its thread would
// join itself. Without a Run there is nothing to join.
void Server::Stop() {
  std::call_once(stopped_, [this] {
    tasks_ctx_->Cancel();
    if (auto client = client_.load()) client->Close();
    if (notices_.joinable()) {
      notices_.request_stop();
      notices_.join();
    }
    if (dispatcher_.joinable()) dispatcher_.join();
  });
}

// The client's notices are taken until Stop, not only until cancellation: an untaken notice
// would hold the client's next dial, and with it every frame sent at shut-down.
void Server::TakeNotices(std::stop_token stop) {
  auto client = client_.load();
  tovra::TakeEach(client->ConnectChan(), stop, "connection notice task failed: %s",
                  [](ws::Notice) { logger::Log().Infof("connected to WebSocket server"); });
}

void Server::Dispatch() {
  auto client = client_.load();
  {
    std::unique_lock lock(gate_mu_);
    // False means cancelled while the gate was still shut.
    if (!gate_cv_.wait(lock, tasks_ctx_->Token(), [this] { return dispatching_; })) return;
  }
  while (auto msg = client->MsgChan().Pop(tasks_ctx_->Token())) {
    if (tasks_ctx_->Done()) return;  // frames still queued are neither handled nor answered
    // Stands unless decoding fails or the handler reports an error or throws.
    Acknowledgement ack{0, "success"};
    try {
      logger::Log().Infof("receive message: %d %s", msg->Type, msg->Data);
      if (auto st = ProcessMessage(msg->Data); !st) {
        logger::Log().Infof("process message error: %v", st.error());
        ack = {1, st.error().Text()};
      }
    } catch (const std::exception& e) {
      // A handler that throws fails its own frame, not the dispatcher.
      logger::Log().Errorf("process message error: %s", std::string(e.what()));
      ack = {1, e.what()};
    } catch (...) {
      logger::Log().Errorf("process message error: unknown exception");
      ack = {1, "unknown exception"};
    }
    // Dropped when the link is down: the platform does not get it later.
    (void)client->SendMessage(ws::Message{tovra::ToString(ack), ws::TextMessage});
  }
}

tovra::Status Server::ProcessMessage(std::string_view text) {
  app::ServerWSMessage envelope;
  if (auto st = tovra::Unmarshal(text, envelope); !st) return st;
  logger::Log().Infof("processMessage: topic=%s, registered topics=%v", envelope.MessageType, TableText());
  auto it = m_.find(envelope.MessageType);
  // A type without a handler is no error: the frame is answered with code 0.
  if (it == m_.end()) return {};
  logger::Log().Infof("processMessage: matched topic=%s, calling ProcessMessage", envelope.MessageType);
  if (auto st = it->second->ProcessMessage(envelope.MessageType, envelope.Data); !st) {
    logger::Log().Infof("processMessage error: %v", st.error());
    return st;
  }
  return {};
}

std::string Server::TableText() const {
  std::string out = "[";
  // The bracket alone has size 1, so the first type gets no space: types a and b give "[a b]", an
  // empty table "[]".
  for (const auto& [type, handler] : m_) out += (out.size() > 1 ? " " : "") + type;
  return out + "]";
}

std::shared_ptr<Server> NewServer(tovra::ContextPtr ctx, ws::ClientConfig link) {
  return std::make_shared<Server>(std::move(ctx), std::move(link));
}

std::string PlatformURL(std::string_view address, std::string_view serialNumber) {
  std::string url(address);
  // "ws/%s/a%20b" with serial number A1 becomes "ws/A1/a%20b"; an address without "%s" is returned
  // unchanged.
  if (std::size_t at = url.find("%s"); at != std::string::npos) url.replace(at, 2, serialNumber);
  return url;
}

std::shared_ptr<Server> Current() { return current.load(); }
void SetCurrent(std::shared_ptr<Server> server) { current.store(std::move(server)); }

}  // namespace server
