/*
 * Sends lines to a C stream or to several writers in turn, and builds that set of writers from the
 * configured paths. Each output of a set is tried even after another has failed, and the caller
 * gets the first failure.
 */
#include "logger/writer.hpp"

#include <cerrno>
#include <cstring>

#include "logger/rotating_file.hpp"

namespace logger {

tovra::Status StreamWriter::Write(std::string_view data) {
  // Flushing here brings an error in buffered data up on the line that caused it.
  if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size() || std::fflush(stream_) != 0) {
    return tovra::Fail(std::string("write: ") + std::strerror(errno));
  }
  return {};
}

tovra::Status StreamWriter::Sync() {
  if (std::fflush(stream_) != 0) return tovra::Fail(std::string("sync: ") + std::strerror(errno));
  return {};
}

tovra::Status LockedWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Begins as success and takes the first failure only, since later ones find it already failed.
  tovra::Status result;
  for (auto& w : writers_) {
    // One failing output does not keep the line from the others.
    if (auto st = w->Write(data); !st && result) result = st;
  }
  return result;
}

tovra::Status LockedWriter::Sync() {
  std::lock_guard lock(mu_);
  tovra::Status result;
  for (auto& w : writers_) {
    if (auto st = w->Sync(); !st && result) result = st;
  }
  return result;
}

std::unique_ptr<Writer> Open(const std::vector<std::string>& paths, const LogRotate& rotate) {
  std::vector<std::unique_ptr<Writer>> writers;
  for (const std::string& path : paths) {
    if (path == "stdout") {
      writers.push_back(std::make_unique<StreamWriter>(stdout));
    } else if (path == "stderr") {
      writers.push_back(std::make_unique<StreamWriter>(stderr));
    } else {
      // Constructing a RotatingFile touches no file, so an unusable path shows only at the first
      // write. MaxSize counts units of 1024 * 1024 bytes: 5 gives 5242880, and zero or less falls
      // back to 100; the cast makes the multiplication 64 bits wide.
      writers.push_back(std::make_unique<RotatingFile>(RotatingFile::Options{
          .filename = path,
          .max_bytes = static_cast<std::int64_t>(rotate.MaxSize > 0 ? rotate.MaxSize : 100) * 1024 * 1024,
          .max_backups = rotate.MaxBackups,
          .max_age_days = rotate.MaxAge,
          .compress = rotate.Compress,
      }));
    }
  }
  return std::make_unique<LockedWriter>(std::move(writers));
}

}  // namespace logger
