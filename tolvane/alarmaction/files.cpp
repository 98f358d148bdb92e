/*
 * Puts new file content in place in one step, so that a reader of the path finds the whole old
 * text or the whole new text. CreateFresh opens a temporary file, and WriteFileReplacing fills,
 * flushes and closes it before renaming it over the target. The temporary name is the target path
 * plus a suffix, which keeps both in one folder, as rename cannot cross filesystems. Failed system
 * calls come back as errors that name the operation, the path and the errno text.
 */
#include "alarmaction/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace alarmaction {
namespace {

// Takes the error number as a value, so a caller can save errno before a clean-up call changes it.
tovra::Error SysError(std::string_view op, const std::string& path, int err) {
  return tovra::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Creates a file named `path` + ".tmp." + a random suffix: O_EXCL makes it anew, so no link,
// pipe or other file planted beside `path` is ever opened. The descriptor, or -1 with errno.
int CreateFresh(const std::string& path, std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    name = path + ".tmp.";
    // The array size counts the closing null, so 63 - 1 = 62 leaves the letters and digits to pick
    // from.
    for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Just a name collision earns another try; after 100 of them errno is still EEXIST for the
    // caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

tovra::Status MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path at;
  // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn, since mkdir creates one level at a
  // time.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return tovra::Fail(SysError("mkdir", at.string(), errno));
  }
  // An existing file where a folder goes shows here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tovra::Fail(SysError("mkdir", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return tovra::Fail(SysError("mkdir", dir.string(), ENOTDIR));
  return {};
}

tovra::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent; a file that exists but cannot be opened is an error, so Load
    // does not replace it with an empty configuration.
    if (errno == ENOENT) return std::optional<std::string>();
    return tovra::Fail(SysError("open", path, errno));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tovra::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

tovra::Status WriteFileReplacing(const std::string& path, const std::string& text, std::string* failedStep) {
  auto failed = [&](const char* step, tovra::Error e) {
    if (failedStep != nullptr) *failedStep = step;
    return tovra::Fail(std::move(e));
  };
  std::string tmp;
  int fd = CreateFresh(path, tmp);
  if (fd < 0) return failed("write", SysError("open", tmp, errno));
  // Every way out before the rename takes the temporary file along.
  auto failedWrite = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failed("write", SysError(op, tmp, err));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failedWrite("write", errno);
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename: a power cut must never leave an empty file in place.
  if (::fsync(fd) != 0) return failedWrite("sync", errno);
  const int closed = ::close(fd);
  // Marks the descriptor as gone, so that failedWrite does not close a number another thread may
  // have been given since.
  fd = -1;
  if (closed != 0) return failedWrite("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed("rename", tovra::Error("rename " + tmp + " " + path + ": " + std::strerror(err)));
  }
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  // Makes the rename itself durable. The new content is already in place, so a failure here is not
  // reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace alarmaction
