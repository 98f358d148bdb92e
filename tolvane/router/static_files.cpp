#include "router/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "logger/log.hpp"

namespace router {
namespace {

std::string ContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  std::string ext = file.extension().string();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

void LogFailure(const char* op, const std::filesystem::path& file, int err) {
  logger::Log().Errorf("static files: %s %s: %s", op, file.string(), std::strerror(err));
}

// A file that may well be there and cannot be served for `err`: a shortage of descriptors or
// memory passes, so the client may try again; anything else is the server's fault. Logged,
// since the client sees neither the path nor the reason.
Status Unservable(const char* op, const std::filesystem::path& file, int err) {
  LogFailure(op, file, err);
  constexpr std::array kShortage{EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN};
  return Fail(Error::HTTP(std::ranges::find(kShortage, err) != kShortage.end() ? 503 : 500));
}

// Nothing by that name can be reached.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP; }

// An open that failed with `err` for want of something else (a descriptor, memory) says nothing
// of the name, which is then looked up alone.
bool Missing(const std::filesystem::path& file, int err) {
  struct stat st {};
  return Missing(err) || (::stat(file.c_str(), &st) != 0 && Missing(errno));
}

// An open of `file` that failed with `err`.
Status NotOpened(const std::filesystem::path& file, int err) {
  return Missing(file, err) ? Fail(Error::HTTP(404)) : Unservable("open", file, err);
}

// `path` (relative to the folder `dir`) opened for reading.
int Open(int dir, const char* path) { return ::openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }

struct OpenFile {
  OpenFile() = default;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd = -1;
};

}  // namespace

HandlerFunc StaticHandler(std::string base, std::filesystem::path root) {
  return [base = std::move(base), root = std::move(root)](Context& c) -> Status {
    const std::string& path = c.Request().path;  // already decoded from %xx
    std::string rest = path.size() > base.size() ? path.substr(base.size()) : "";
    if (rest.find('\0') != std::string::npos) return Fail(Error::HTTP(404));
    // Cleaned as an absolute path first, so that ".." stops at the folder's top.
    std::filesystem::path clean = (std::filesystem::path("/") / rest).lexically_normal();
    std::filesystem::path file = root / clean.relative_path();
    // Opened first and the descriptor looked at, so that what is checked is what is read. Not
    // blocking: a pipe put in the file's place opens at once and is then refused as no file.
    auto in = std::make_shared<OpenFile>();
    in->fd = Open(AT_FDCWD, file.c_str());
    int err = errno;
    // A folder that may be searched but not read: its index.html may still open.
    if (std::error_code ec; in->fd < 0 && !Missing(err) && std::filesystem::is_directory(file, ec)) {
      file /= "index.html";
      in->fd = Open(AT_FDCWD, file.c_str());
      err = errno;
    }
    if (in->fd < 0) return NotOpened(file, err);
    struct stat st {};
    if (::fstat(in->fd, &st) != 0) return Unservable("fstat", file, errno);
    // A folder gives its index.html, opened inside the folder that was looked at.
    if (S_ISDIR(st.st_mode)) {
      file /= "index.html";
      const OpenFile folder(std::exchange(in->fd, Open(in->fd, "index.html")));
      if (in->fd < 0) return NotOpened(file, errno);
      if (::fstat(in->fd, &st) != 0) return Unservable("fstat", file, errno);
    }
    if (!S_ISREG(st.st_mode)) return Fail(Error::HTTP(404));
    return c.Stream(200, ContentType(file), static_cast<std::size_t>(st.st_size),
                    [in, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                      char chunk[64 * 1024];
                      ssize_t got;
                      do {
                        got = ::pread(in->fd, chunk, std::min(length, sizeof chunk), static_cast<off_t>(offset));
                      } while (got < 0 && errno == EINTR);
                      // The status has gone out: all that is left is to end the connection.
                      if (got < 0) LogFailure("read", file, errno);
                      if (got <= 0) return false;
                      return sink.write(chunk, static_cast<std::size_t>(got));
                    });
  };
}

}  // namespace router
