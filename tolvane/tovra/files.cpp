#include "tovra/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace tovra {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

Error NotRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + path.string() + ": not a regular file");
}

// Fails unless `path` names a regular file after links are followed.
Status CheckRegular(std::string_view op, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError(op, path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(op, path));
  return {};
}

// Closes the descriptor it holds when it goes.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Appends the rest of `fd` to `out`; 0 or an errno.
int ReadAll(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.insert(out.end(), buf, buf + n);
  }
}

// Writes all of `data`, resuming after partial writes and interruptions; 0 or an errno.
int WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// The file a write to `path` must replace: the target of a symbolic link, else `path`.
std::filesystem::path ReplaceTarget(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target;
}

}  // namespace

Result<bool> FileExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("path is a directory");
  return true;
}

std::optional<std::vector<std::uint8_t>> ReadFileToByte(const std::filesystem::path& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  const int err = ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return std::nullopt;
  return out;
}

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<std::uint8_t>> ReadRegularFile(const std::filesystem::path& path) {
  // O_PATH settles which object the name means without opening it: opening a device can act on
  // it (a watchdog arms, a tty hangs up) and opening a pipe waits for a writer.
  Descriptor object(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (object.fd < 0) return Fail(SysError("open", path, errno));
  struct stat found {};
  if (::fstat(object.fd, &found) != 0) return Fail(SysError("open", path, errno));
  if (!S_ISREG(found.st_mode)) return Fail(NotRegular("open", path));
  // Opened through the descriptor: the same file, whatever the name names by now.
  const std::string same = "/proc/self/fd/" + std::to_string(object.fd);
  Descriptor file(::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return Fail(SysError("open", path, errno));
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return Fail(SysError("open", path, errno));
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) return Fail(NotRegular("open", path));

  // Still non-blocking: a regular file that waits for data (/proc/kmsg) fails with EAGAIN
  // instead of holding its worker.
  std::vector<std::uint8_t> out;
  if (int err = ReadAll(file.fd, out)) return Fail(SysError("read", path, err));
  return out;
}

Status RemoveRegularFile(const std::filesystem::path& path) {
  if (auto st = CheckRegular("remove", path); !st) return st;
  // unlink never takes a folder, whatever came in the file's place since the check.
  if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

Status DumpBytes(const std::filesystem::path& fileName, std::span<const std::uint8_t> data) {
  const std::filesystem::path target = ReplaceTarget(fileName);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(SysError("open", fileName, errno));

  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, fileName, err));
  };
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
    // Keeps the owner when allowed; a process that may not change it writes as itself.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail("chown", errno);
  }
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);

  // The rename itself reaches the disk with the folder's entry.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tovra
