// Shared pieces of the poller benchmarks: SQLite files in a temporary folder and a silent log.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "repository/repository.hpp"

namespace bench_ai {

inline std::shared_ptr<repository::Repository> OpenFile(const std::string& path, bool read_only = false) {
  config::Database conf;
  conf.Dialect = "sqlite3";
  conf.Host = path;
  conf.ReadOnly = read_only;
  auto rep = repository::Open(conf);
  if (!rep) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), rep.error().Text().c_str());
    std::exit(1);
  }
  return *rep;
}

inline std::string TempFolder() {
  std::string dir = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::exit(1);
  return dir;
}

// The poller's lines would dominate the run.
class Silent final : public logger::Sink {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace bench_ai
