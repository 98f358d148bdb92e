#include "router/connection_stream.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "router/error.hpp"

namespace router {
namespace {

using std::chrono::milliseconds;

// How often a wait looks whether the server stops.
constexpr milliseconds kStopCheck{100};
// After a refusal, how long and how much of what the client still sends is read away: closing
// with unread input would reset the connection before the client has read the answer.
constexpr milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kBufferSize = 4096;

void Address(int (*get)(int, sockaddr*, socklen_t*), socket_t sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (get(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host.data(), host.size(), nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    ip = host.data();
  }
}

}  // namespace

ConnectionStream::ConnectionStream(socket_t sock, Timeouts timeouts, const Limits& limits,
                                   const std::atomic<bool>& stopping)
    : sock_(sock), timeouts_(timeouts), limits_(limits), stopping_(stopping), buffer_(kBufferSize) {}

ConnectionStream::~ConnectionStream() {
  ::shutdown(sock_, SHUT_RDWR);
  ::close(sock_);
}

bool ConnectionStream::NextRequest(Clock::duration idle) {
  in_head_ = true;
  deadline_ = Clock::now() + limits_.head_deadline;
  head_bytes_ = lines_ = line_bytes_ = 0;
  last_ = 0;
  return !failed_ && (Buffered() > 0 || Await(POLLIN, std::min(Clock::now() + idle, deadline_)));
}

bool ConnectionStream::Await(short events, Clock::time_point until) const {
  for (;;) {
    if (in_head_ && stopping_) return false;
    auto now = Clock::now();
    if (now >= until) return false;
    auto wait = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(until - now, kStopCheck));
    pollfd p{sock_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool ConnectionStream::is_readable() const {
  return !failed_ && (Buffered() > 0 || Await(POLLIN, Clock::now() + timeouts_.read));
}

bool ConnectionStream::is_writable() const {
  if (failed_ || !Await(POLLOUT, Clock::now() + timeouts_.write)) return false;
  // Still there: nothing to read, or something other than its end.
  pollfd p{sock_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char byte;
  return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
  if (failed_) return -1;
  if (in_head_ && Clock::now() >= deadline_) {
    Refuse(408);
    return -1;
  }
  if (Buffered() == 0) {
    auto until = Clock::now() + timeouts_.read;
    if (in_head_) until = std::min(until, deadline_);
    if (!Await(POLLIN, until)) {
      if (in_head_ && stopping_) {
        failed_ = true;  // no answer to a head the server stopped waiting for
      } else if (in_head_) {
        // Past its deadline, or it paused longer than a read waits: the library would answer
        // a head cut short 400 and keep the connection for another.
        Refuse(408);
      }
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  std::size_t n = std::min(size, Buffered());
  if (in_head_ && (n = CountHead(n)) == 0) return -1;
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

std::size_t ConnectionStream::CountHead(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char c = buffer_[begin_ + i];
    ++line_bytes_;
    if (++head_bytes_ > limits_.head_bytes) {
      Refuse(431);
      return 0;
    }
    if (c == '\n') {
      // The empty line after the request line ends the head; what follows is not counted.
      if (lines_ > 0 && line_bytes_ == 2 && last_ == '\r') {
        in_head_ = false;
        return i + 1;
      }
      if (++lines_ > limits_.header_lines + 1) {
        Refuse(431);
        return 0;
      }
      line_bytes_ = 0;
    }
    last_ = c;
  }
  return n;
}

ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
  if (failed_ || !Await(POLLOUT, Clock::now() + timeouts_.write)) return -1;
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::Refuse(int status) {
  failed_ = true;
  std::string text = StatusText(status);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + text +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\n\r\n" + text;
  // Small enough for the socket's buffer at once; a client that has not read the answers before
  // gets only the close.
  (void)::send(sock_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock_, SHUT_WR);
  in_head_ = false;
  auto until = Clock::now() + kLinger;
  for (std::size_t drained = 0; drained < kLingerBytes && Await(POLLIN, until);) {
    ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  Address(::getpeername, sock_, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  Address(::getsockname, sock_, ip, port);
}

}  // namespace router
