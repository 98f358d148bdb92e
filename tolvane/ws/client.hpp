// A reusable, self-reconnecting WebSocket client: dials on request, keeps the link alive with
// pings, queues every received message and redials after every loss until it is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/queue.hpp"

namespace ws {

struct ClientConfig {
  std::string URL;                                  // "ws://" or "wss://" address
  std::map<std::string, std::string> Header;        // extra handshake headers
  std::chrono::nanoseconds ReconnectInterval{0};    // wait before each redial
  std::int64_t MaxReconnectAttempts = 0;            // redials in a row; 0 or less: no limit
  std::chrono::nanoseconds HandshakeTimeout{0};     // limit of one dial, handshakes included
  bool SkipTLSVerify = false;                       // wss: accept any server certificate
  std::chrono::nanoseconds PingInterval{0};         // 0 or less after defaulting: no pings
  std::chrono::nanoseconds PingTimeout{0};          // ping write limit and read-deadline slack
};

// Redial every 5 s without limit, 10 s handshakes, certificates checked, pings every 15 s
// with 10 s to spare.
const ClientConfig& DefaultConfig();

inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

struct Message {
  std::string Data;  // the frame's bytes
  int Type = TextMessage;
};

// What ConnectChan carries: the fact of a new connection.
struct Notice {};

class Client {
 public:
  struct State;

  explicit Client(std::shared_ptr<State> state);
  // Closes the client when Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One Connect on the calling task, then the reconnect task. While no thread can be made for
  // that task the calling task waits for one, trying again every reconnect interval, until
  // Close or until `cancel` (when given) is done; `cancel` also cuts the first dial short.
  // Either way the client stays usable until Close.
  void Start(const tovra::ContextPtr& cancel = nullptr);
  // One dial; nothing when already connected. A failure is also queued for the reconnect task.
  tovra::Status Connect();
  // Writes one frame of msg.Type; "WebSocket <url> not connect" while disconnected.
  tovra::Status SendMessage(const Message& msg);
  // Ends the client: no more redials, the connection is closed and every task of the client
  // has ended when it returns. A redial under way is cut short.
  void Close();

  bool IsConnected() const;
  const ClientConfig& Config() const;

  // Received messages in arrival order (100 places). Keep taking from it: while it is full
  // the reader reads nothing, so no pong is seen either.
  tovra::BoundedQueue<Message>& MsgChan();
  // One empty notice after each successful connection (1 place). Keep taking from it too.
  tovra::BoundedQueue<Notice>& ConnectChan();

 private:
  std::shared_ptr<State> state_;
};

// A client with `config` after defaulting; nothing is dialled yet.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace ws
