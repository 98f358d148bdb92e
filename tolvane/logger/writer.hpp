// Where encoded lines go: the standard streams, rotating files, several of them at once.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/file_config.hpp"
#include "tovra/error.hpp"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual tovra::Status Write(std::string_view data) = 0;
  virtual tovra::Status Sync() = 0;
};

// Standard output or standard error; every line is flushed at once.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  tovra::Status Write(std::string_view data) override;
  tovra::Status Sync() override;

 private:
  std::FILE* stream_;
};

// Writes every line to each of its writers, all under one lock; none at all discards.
class LockedWriter final : public Writer {
 public:
  explicit LockedWriter(std::vector<std::unique_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  tovra::Status Write(std::string_view data) override;
  tovra::Status Sync() override;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Writer>> writers_;
};

// The writer of one output list: "stdout", "stderr", else a rotating file with `rotate`.
std::unique_ptr<Writer> Open(const std::vector<std::string>& paths, const LogRotate& rotate);

}  // namespace logger
