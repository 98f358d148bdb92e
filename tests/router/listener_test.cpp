// The HTTP API's accept loop when accepting fails for want of descriptors, buffers or memory.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api_server.hpp"

namespace {

// The next `accept_failures` accepts of this program fail with `accept_errno`.
std::atomic<int> accept_failures{0};
std::atomic<int> accept_errno{0};

}  // namespace

// In place of the C library's, for the server's code and the HTTP library alike.
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* length, int flags) {
  if (accept_failures.fetch_sub(1) > 0) {
    errno = accept_errno;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, length, flags));
}
extern "C" int accept(int fd, sockaddr* addr, socklen_t* length) { return accept4(fd, addr, length, 0); }

namespace {

class AcceptError : public ::testing::TestWithParam<int> {};

// The connection waits in the backlog meanwhile and is served once accepting works again.
TEST_P(AcceptError, IsWaitedOutAndTheServerGoesOn) {
  accept_errno = GetParam();
  accept_failures = 3;
  apitest::ApiServer api(
      [](router::Server& s) { s.GET("/ping", [](router::Context& c) { return c.Blob(200, "text/plain", "pong"); }); },
      /*start_up_setup=*/false);
  for (int i = 0; i < 2; ++i) {
    auto res = api.Client()->Get("/ping");
    ASSERT_TRUE(res) << std::strerror(GetParam()) << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "pong");
  }
  EXPECT_LT(accept_failures, 0) << "every failure was met";
}

INSTANTIATE_TEST_SUITE_P(ResourceErrors, AcceptError, ::testing::Values(ENFILE, ENOBUFS, ENOMEM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case ENFILE:
                               return std::string("ENFILE");
                             case ENOBUFS:
                               return std::string("ENOBUFS");
                             default:
                               return std::string("ENOMEM");
                           }
                         });

}  // namespace
