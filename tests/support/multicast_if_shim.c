// Test-only, preloaded into test programs run under qemu-user: its 7.2 refuses IP_MULTICAST_IF
// ("Protocol not available"), so DDS participants on the loopback profile would match nothing.
// Binding the socket to "lo" keeps its multicast on loopback as the refused option would have.
// Never part of the product.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Host programs that the test starts must not be asked to preload an aarch64 library; programs
// run by the emulator get it again from QEMU_SET_ENV.
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

// The interface address of the option, read as the kernel reads it.
static int names_loopback(const void* value, socklen_t length) {
  struct in_addr address;
  if (length >= sizeof(struct ip_mreqn)) {
    address = ((const struct ip_mreqn*)value)->imr_address;
  } else if (length >= sizeof(struct in_addr)) {
    memcpy(&address, value, sizeof address);
  } else {
    return 0;
  }
  return address.s_addr == htonl(INADDR_LOOPBACK);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  long result = syscall(SYS_setsockopt, fd, level, name, value, length);
  if (result == 0 || errno != ENOPROTOOPT || level != IPPROTO_IP || name != IP_MULTICAST_IF ||
      !names_loopback(value, length)) {
    return (int)result;
  }
  return (int)syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
}
