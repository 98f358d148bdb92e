// The agent's link to the fleet platform and its dispatcher: every frame is an envelope naming
// a message type; its data goes to the handler registered for that type, and every frame is
// answered with an acknowledgement, in arrival order.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"
#include "tovra/shared.hpp"
#include "ws/client.hpp"

namespace server {

class Server {
 public:
  // `link` holds the link's timings (zero fields take the client's defaults: redial every
  // 5 s, 10 s handshakes, pings every 15 s with 10 s to spare); its URL and header are
  // replaced by the configured ones at Run.
  Server(tovra::ContextPtr ctx, ws::ClientConfig link);
  // Stops the link when Stop was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Puts `handler` under `messageType`, replacing an earlier one. Only before StartDispatch.
  void RegisterMessage(const std::string& messageType, std::shared_ptr<IMessage> handler);

  // Makes the link's client, dials once on this task (up to the handshake limit), then
  // starts the dispatcher and the connection-notice task. Frames received before
  // StartDispatch wait in the client's queue.
  void Run();

  // The handler table is complete: the dispatcher takes frames from now on.
  void StartDispatch();

  // One frame on the link; the client's error while it is down.
  tovra::Status SendMessage(const ws::Message& msg);

  // `value` as one compact JSON text frame (an empty one when it does not encode); a failed
  // send is dropped.
  template <class T>
  void SendResult(const T& value) {
    std::vector<std::uint8_t> data = tovra::ToData(value);
    (void)SendMessage(ws::Message{std::string(data.begin(), data.end()), ws::TextMessage});
  }

  // Closes the link and ends the server's tasks.
  void Stop();

 private:
  void Dispatch();
  void TakeNotices(std::stop_token stop);
  tovra::Status ProcessMessage(std::string_view text);
  std::string TableText() const;

  const tovra::ContextPtr ctx_;
  const tovra::ContextPtr tasks_ctx_;  // the agent's context, or Stop
  const ws::ClientConfig link_;
  tovra::SharedSlot<ws::Client> client_;

  // The table is written before the gate opens and only read after it, by the dispatcher.
  std::map<std::string, std::shared_ptr<IMessage>> m_;
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool dispatching_ = false;

  std::jthread dispatcher_;
  std::jthread notices_;
  std::once_flag stopped_;
};

std::shared_ptr<Server> NewServer(tovra::ContextPtr ctx, ws::ClientConfig link = {});

// The platform address with `serialNumber` in place of its first "%s". The address is never
// used as a format: any other "%" in it stays as written.
std::string PlatformURL(std::string_view address, std::string_view serialNumber);

// The process-wide link, set by start-up; null before. Read by the event senders.
std::shared_ptr<Server> Current();
void SetCurrent(std::shared_ptr<Server> server);

}  // namespace server
