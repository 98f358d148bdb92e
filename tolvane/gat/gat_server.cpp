/*
 * Relays frames from a gateway WebSocket to the platform link. Run opens the client and starts two
 * threads: one takes frames from the client's message channel and hands them to
 * forwardMessageToServer, the other logs connect notices. Both wait on tasks_ctx_, which the
 * destructor cancels before it joins them.
 */
#include "gat/gat_server.hpp"

#include <exception>

#include "config/config.hpp"
#include "gb/gateway_link.hpp"
#include "logger/log.hpp"
#include "tovra/loops.hpp"
#include "server/server.hpp"

namespace gat {

GATServer::GATServer(tovra::ContextPtr ctx) : ctx_(std::move(ctx)), tasks_ctx_(tovra::Context::WithCancel(ctx_)) {}

GATServer::~GATServer() {
  // Cancelling comes first because the joins wait for loops that end on this context's token. The
  // relay thread uses this object, so it must be gone before the members are.
  tasks_ctx_->Cancel();
  if (relay_.joinable()) relay_.join();
  if (notices_.joinable()) notices_.join();
  Stop();
}

void GATServer::Run() {
  const auto cfg = config::Cfg();
  if (!cfg->GATWebSocketEnabled) {
    logger::Log().Infof("GAT WebSocket is disabled in configuration");
    return;
  }
  if (cfg->GATWebSocketServerAddress.empty()) {
    logger::Log().Infof("GAT WebSocket server address is empty");
    return;
  }
  client_ = ws::NewClient(gb::GatewayLink(cfg->GATWebSocketServerAddress));
  client_->Start(tasks_ctx_);
  const auto retry = client_->Config().ReconnectInterval;
  relay_ = tovra::StartThread(tasks_ctx_, retry, "GAT relay failed: %s", [this, c = client_, ctx = tasks_ctx_](std::stop_token) {
    tovra::TakeEach(c->MsgChan(), ctx->Token(), "GAT relay failed: %s",
                    [this](const ws::Message& msg) { forwardMessageToServer(msg); });
  });
  notices_ = tovra::StartThread(tasks_ctx_, retry, "GAT notice task failed: %s", [c = client_, ctx = tasks_ctx_](std::stop_token) {
    tovra::TakeEach(c->ConnectChan(), ctx->Token(), "GAT notice task failed: %s",
                    [](ws::Notice) { logger::Log().Infof("connected to GAT WebSocket server"); });
  });
}

void GATServer::forwardMessageToServer(const ws::Message& msg) {
  // Looked up for each frame, so a missing link costs only the frames that arrive meanwhile.
  auto link = server::Current();
  tovra::Status sent = link ? link->SendMessage(msg) : tovra::Fail("platform link not running");
  if (!sent) {
    logger::Log().Errorf("failed to forward message to server: %v", sent.error());
    return;
  }
  logger::Log().Infof("forwarded message to server: %s", msg.Data);
}

tovra::Status GATServer::ProcessMessage(const std::string&, const tovra::Value&) { return {}; }

void GATServer::Stop() {
  // Null when Run returned early or was not called.
  if (client_) client_->Close();
}

std::shared_ptr<GATServer> NewGATServer(tovra::ContextPtr ctx) { return std::make_shared<GATServer>(std::move(ctx)); }

}  // namespace gat
