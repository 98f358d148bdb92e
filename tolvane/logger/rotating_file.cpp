/*
 * Appends to one file and, when a write would pass max_bytes, closes it, renames it to a stamped
 * backup and starts an empty one. Write takes mu_, opens the file if needed, rotates if needed,
 * then writes; opening and rotating also wake a background thread that deletes surplus backups and
 * compresses the rest. The two sides share the pending flag under mill_mu_ and otherwise meet in
 * the folder, where backups are recognised by their names. mu_ is taken before mill_mu_, never the
 * other way round, and the thread holds neither while it works on files.
 */
#include "logger/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Makes the missing folders of `dir` with mode 0755.
tovra::Status MakeFolders(const fs::path& dir) {
  // The recursion stops at a folder that exists or at an empty path, which is the parent of a bare
  // name such as app.log.
  if (dir.empty() || Exists(dir.string())) return {};
  if (auto st = MakeFolders(dir.parent_path()); !st) return st;
  // EEXIST counts as success, because something else may make the folder between the check and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return tovra::Fail(Errno("can't make directories for new logfile"));
  return {};
}

struct Backup {
  fs::path path;
  RotatingFile::Clock::time_point time;
  bool compressed = false;
};

constexpr const char* kStampFormat = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";

// Reads the stamp back as UTC, matching BackupName. The final %c must stay unmatched:
// 2026-04-27T14-11-34.123 gives seven conversions and is accepted, while one more character gives
// eight and is refused.
std::optional<RotatingFile::Clock::time_point> ParseStamp(const std::string& text) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return RotatingFile::Clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

// The rotated files of `filename`, newest first.
std::vector<Backup> ListBackups(const std::string& filename) {
  const fs::path file(filename);
  const std::string prefix = file.stem().string() + "-";
  const std::string ext = file.extension().string();
  std::vector<Backup> out;
  std::error_code ec;
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    bool compressed = false;
    if (name.ends_with(".gz")) {
      compressed = true;
      name.resize(name.size() - 3);
    }
    // The length test keeps the subtraction below from wrapping and demands room for a stamp: for
    // app.log, the name app-.log has 8 characters, prefix and extension take all 8, and it is
    // passed over.
    if (!name.starts_with(prefix) || !name.ends_with(ext) || name.size() <= prefix.size() + ext.size()) continue;
    auto t = ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (!t) continue;
    out.push_back({entry.path(), *t, compressed});
  }
  // MillOnce counts from the front, so this order decides which backups survive max_backups.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return out;
}

// gzip `src` into `src`.gz with the same permissions, then removes `src`.
void Compress(const fs::path& src) {
  const std::string dst = src.string() + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  ::fchmod(out, st.st_mode & 07777);
  gzFile gz = ::gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means end of file and keeps ok true; a read error makes it false, so the partial copy
      // is removed below.
      ok = n == 0;
      break;
    }
    ok = ::gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
  }
  if (gz != nullptr) {
    // gzclose writes out the last compressed data and closes out as well, so its result counts. It
    // stands left of && to run even when ok is already false.
    ok = ::gzclose(gz) == Z_OK && ok;
  } else {
    ::close(out);
  }
  ::close(in);
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());  // the original stays
  }
}

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (options_.max_bytes <= 0) options_.max_bytes = 100 * 1024 * 1024;
}

RotatingFile::~RotatingFile() {
  if (mill_.joinable()) {
    mill_.request_stop();
    mill_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// Splits the time into whole seconds and a rest in milliseconds: 1500 ms after the epoch gives the
// stamp 1970-01-01T00-00-01.500. ParseStamp must be able to read what is printed here, or the
// backups would no longer be found for pruning.
std::string RotatingFile::BackupName(const std::string& filename, Clock::time_point t) {
  const fs::path file(filename);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, kStampFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(ms % 1000));
  return (file.parent_path() / (file.stem().string() + "-" + stamp + file.extension().string())).string();
}

tovra::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Writes to an open file that needs no rotation do not reach RequestMill otherwise, so a failed
  // thread start is retried from here.
  if (mill_unstarted_ && std::chrono::steady_clock::now() >= mill_retry_at_) RequestMill();
  const auto n = static_cast<std::int64_t>(data.size());
  // A write goes into one file as a whole, so data larger than a full file is refused before
  // anything is opened or rotated; exactly max_bytes is accepted.
  if (n > options_.max_bytes) {
    return tovra::Fail("write length " + std::to_string(n) + " exceeds maximum file size " +
                       std::to_string(options_.max_bytes));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  }
  // With max_bytes 100 and size_ 90, a write of 10 still fits and one of 11 rotates first.
  if (size_ + n > options_.max_bytes) {
    if (auto st = Rotate(); !st) return st;
  }
  // The system may take only part of the data; size_ grows by what was really written, so it stays
  // right even if a later round fails.
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return tovra::Fail(Errno("write " + options_.filename));
    size_ += w;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

tovra::Status RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  // A file that has not been opened yet has nothing to flush and counts as success.
  if (fd_ >= 0 && ::fsync(fd_) != 0) return tovra::Fail(Errno("sync " + options_.filename));
  return {};
}

tovra::Status RotatingFile::OpenExistingOrNew(std::size_t incoming) {
  // Requested at opening too, so backups left by an earlier run are handled without waiting for a
  // rotation.
  RequestMill();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return tovra::Fail(Errno("error getting log file info"));
  }
  // Reaching the limit is enough to rotate here: with max_bytes 100, 90 bytes on disk and 10
  // incoming start a new file, although Write would still add them to an open one.
  if (st.st_size + static_cast<std::int64_t>(incoming) >= options_.max_bytes) return Rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unreadable as it stands: start a new one
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

tovra::Status RotatingFile::OpenNew() {
  if (auto st = MakeFolders(fs::path(options_.filename).parent_path()); !st) return st;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    // The new file takes over the permissions of the one it replaces; 0600 applies only when there
    // was none.
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite the first backup.
    Clock::time_point t = options_.now();
    std::string backup = BackupName(options_.filename, t);
    // The .gz name counts as taken too, because Compress truncates its target. If the stamps
    // ending in .123 and .124 are in use, this backup gets .125.
    while (Exists(backup) || Exists(backup + ".gz")) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.filename, t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) return tovra::Fail(Errno("can't rename log file"));
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return tovra::Fail(Errno("can't open new logfile"));
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

tovra::Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before OpenNew, so that after a failure the next Write tries to open the file again
    // instead of using a closed descriptor.
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st) return st;
  RequestMill();
  return {};
}

// Called with mu_ held, by a task writing a line. So the start is tried once and never waited
// for: tovra::StartThread would hold every logging task in this write until a thread is free,
// and the failure line it logs would come back to this file and wait for mu_ for good. A start
// that fails leaves the work pending and is tried again by a later write (mill_retry).
void RotatingFile::RequestMill() {
  std::lock_guard lock(mill_mu_);
  // Set before the start, so a new thread finds its work waiting. Requests that arrive while
  // MillOnce runs merge into one further pass.
  mill_pending_ = true;
  if (!mill_.joinable()) StartMill();
  mill_cv_.notify_one();
}

void RotatingFile::StartMill() {
  try {
    mill_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mill_mu_);
      while (true) {
        // Returns on a request or on a stop, with the predicate's value, so a request still
        // pending at the stop gets its pass before the thread ends.
        mill_cv_.wait(lock, stop, [this] { return mill_pending_; });
        if (!mill_pending_) return;  // stopped with nothing left to do
        mill_pending_ = false;
        // Released during the file work, so a write that calls RequestMill does not wait for
        // compression.
        lock.unlock();
        try {
          MillOnce();
        } catch (...) {
          // A failed pruning leaves files behind; it is tried again at the next rotation.
        }
        lock.lock();
      }
    });
    mill_unstarted_ = false;
  } catch (...) {
    // No thread (or no memory for its state) left: the old files wait, the lines do not.
    mill_unstarted_ = true;
    mill_retry_at_ = std::chrono::steady_clock::now() + options_.mill_retry;
  }
}

void RotatingFile::MillOnce() {
  if (options_.max_backups == 0 && options_.max_age_days == 0 && !options_.compress) return;
  std::vector<Backup> backups = ListBackups(options_.filename);
  std::vector<Backup> keep, remove;
  if (options_.max_backups > 0) {
    // A backup and its compressed copy count once.
    std::set<std::string> preserved;
    for (const Backup& b : backups) {
      std::string base = b.compressed ? b.path.string().substr(0, b.path.string().size() - 3) : b.path.string();
      // The size is tested after the insert: with max_backups 2, the third distinct name makes it
      // 3 and goes to remove, as do all older ones.
      preserved.insert(base);
      (static_cast<int>(preserved.size()) > options_.max_backups ? remove : keep).push_back(b);
    }
    backups = keep;
    // Emptied for the age pass to fill again, while remove carries over, so a backup goes when
    // either limit rejects it.
    keep.clear();
  }
  if (options_.max_age_days > 0) {
    // Age is taken from the stamp in the name, not from the file's own times; 7 days puts the
    // cutoff 168 hours back.
    const auto cutoff = options_.now() - std::chrono::hours(24) * options_.max_age_days;
    for (const Backup& b : backups) (b.time < cutoff ? remove : keep).push_back(b);
    backups = keep;
  }
  std::error_code ec;
  // A file that cannot be removed is passed over and is listed again at the next pass.
  for (const Backup& b : remove) fs::remove(b.path, ec);
  if (options_.compress) {
    for (const Backup& b : backups) {
      if (!b.compressed) Compress(b.path);
    }
  }
}

}  // namespace logger
