#include "router/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "router/connection_stream.hpp"

namespace router {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{1000};

std::chrono::steady_clock::duration Duration(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// Failures of one connection (it went away, a network error pending on it, a signal came), after
// which the next accept may well succeed.
bool Transient(int err) {
  constexpr std::array kTransient{EINTR,     EAGAIN, ECONNABORTED, EPROTO,     EPERM,       ENETDOWN, ENOPROTOOPT,
                                  EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT};
  return std::ranges::find(kTransient, err) != kTransient.end();
}

}  // namespace

bool Listener::Run() {
  bool ok = true;
  milliseconds pause{0};
  while (!stopping_ && tasks_.AwaitRoom()) {
    socket_t sock = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock != INVALID_SOCKET) {
      pause = milliseconds(0);
      // Tried until it starts: the connection is ours now.
      if (!tasks_.Start([this, sock] { process_and_close_socket(sock); })) ::close(sock);
      continue;
    }
    int err = errno;
    if (stopping_) break;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The connection waits in the backlog until descriptors or memory are free again.
      pause = std::clamp(pause * 2, kFirstPause, kLongestPause);
      log_.Error("http: Accept error: accept: " + std::string(std::strerror(err)) + "; retrying in " +
                 std::to_string(pause.count()) + "ms");
      (void)tasks_.Pause(pause);
      continue;
    }
    if (Transient(err)) continue;
    ok = false;
    break;
  }
  tasks_.Stop();
  {
    std::lock_guard lock(socket_mu_);
    ::close(svr_sock_.exchange(INVALID_SOCKET));
  }
  tasks_.Join();
  return ok;
}

void Listener::Stop() {
  stopping_ = true;
  tasks_.Stop();
  // Wakes an accept under way; the socket is closed by Run.
  std::lock_guard lock(socket_mu_);
  if (svr_sock_ != INVALID_SOCKET) ::shutdown(svr_sock_, SHUT_RDWR);
}

bool Listener::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(
      sock, {Duration(read_timeout_sec_, read_timeout_usec_), Duration(write_timeout_sec_, write_timeout_usec_)},
      limits_, stopping_);
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_;
       left > 0 && stream.NextRequest(std::chrono::seconds(keep_alive_timeout_sec_)); --left) {
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed) break;
  }
  return ok;
}

}  // namespace router
