// /proc/kmsg: a regular file whose read waits for the kernel's next message. Reading it takes
// the messages it returns away from the system's logger.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace support {

// Its path when this process may open it (root with CAP_SYSLOG); opening takes nothing.
inline std::optional<std::string> OpenableKmsg() {
  const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return "/proc/kmsg";
}

}  // namespace support
