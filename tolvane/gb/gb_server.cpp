/*
 * Keeps a WebSocket to a gateway and writes platform messages to it. Run opens the client and
 * starts two threads that log incoming frames and connect notices; ProcessMessage sends in the
 * other direction, on its caller's thread. client_ is set by Run and read without a lock, so Run
 * must return before another thread calls ProcessMessage.
 */
#include "gb/gb_server.hpp"

#include <exception>

#include "app/ws_message.hpp"
#include "config/config.hpp"
#include "gb/gateway_link.hpp"
#include "logger/log.hpp"
#include "tovra/loops.hpp"

namespace gb {

GBServer::GBServer(tovra::ContextPtr ctx) : ctx_(std::move(ctx)), tasks_ctx_(tovra::Context::WithCancel(ctx_)) {}

GBServer::~GBServer() {
  // The threads end on this context's token; without the cancel the joins would keep waiting.
  tasks_ctx_->Cancel();
  if (listener_.joinable()) listener_.join();
  if (notices_.joinable()) notices_.join();
  Stop();
}

void GBServer::Run() {
  const auto cfg = config::Cfg();
  if (!cfg->GBWebSocketEnabled) {
    logger::Log().Infof("GB WebSocket is disabled in configuration");
    return;
  }
  if (cfg->GBWebSocketServerAddress.empty()) {
    logger::Log().Infof("GB WebSocket server address is empty");
    return;
  }
  logger::Log().Infof("connecting to GB WebSocket server: %s", cfg->GBWebSocketServerAddress);
  client_ = ws::NewClient(GatewayLink(cfg->GBWebSocketServerAddress));
  client_->Start(tasks_ctx_);
  // Neither thread captures `this`; each shares ownership of the client and the context instead.
  const auto retry = client_->Config().ReconnectInterval;
  // The gateway's frames are only logged.
  listener_ = tovra::StartThread(tasks_ctx_, retry, "GB listener failed: %s", [c = client_, ctx = tasks_ctx_](std::stop_token) {
    tovra::TakeEach(c->MsgChan(), ctx->Token(), "GB listener failed: %s",
                    [](const ws::Message& msg) { logger::Log().Infof("receive message: %d %s", msg.Type, msg.Data); });
  });
  notices_ = tovra::StartThread(tasks_ctx_, retry, "GB notice task failed: %s", [c = client_, ctx = tasks_ctx_](std::stop_token) {
    tovra::TakeEach(c->ConnectChan(), ctx->Token(), "GB notice task failed: %s",
                    [](ws::Notice) { logger::Log().Infof("connected to GB WebSocket server"); });
  });
}

tovra::Status GBServer::ProcessMessage(const std::string& topic, const tovra::Value& msg) {
  // Null when Run found the link disabled or without an address, or has not run.
  if (!client_) {
    logger::Log().Infof("GB WebSocket client is nil");
    return {};
  }
  const app::ServerWSMessage frame{.MessageType = topic, .Data = msg};
  return client_->SendMessage(ws::Message{tovra::ToString(frame), ws::TextMessage});
}

void GBServer::Stop() {
  if (client_) client_->Close();
}

std::shared_ptr<GBServer> NewGBServer(tovra::ContextPtr ctx) { return std::make_shared<GBServer>(std::move(ctx)); }

}  // namespace gb
