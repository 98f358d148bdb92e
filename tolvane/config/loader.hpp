// The configuration loader: file choice, decoding over defaults, environment overrides and the
// watcher that re-reads changed files. Load (config.hpp) is this loader with the process's
// environment and standard output.
//
// The loader's own environment variables:
//   TOLVANE_CONFIG_ENV      environment name (default "development"; "test" for test programs)
//   TOLVANE_CONFIG_PREFIX   prefix of the override variables (default "TOLVANE"; "-" for none)
//   TOLVANE_CONFIG_DEBUG, TOLVANE_CONFIG_VERBOSE   print the environment, the files and the result
//   TOLVANE_CONFIG_SILENT   no "Failed to find configuration" lines
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/fields.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace config {

inline constexpr std::string_view kDefaultPrefix = "TOLVANE";

struct LoaderOptions {
  std::string folder;                                // empty: the working directory
  fields::Getenv getenv;                             // unset: the process environment
  std::string program;                               // the program's path, for the environment name
  std::function<void(std::string_view)> print;       // unset: standard output
};

struct FoundFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  bool operator==(const FoundFile&) const = default;
};

class Loader {
 public:
  explicit Loader(LoaderOptions options);

  // The first load: the files, the defaults, the files' values and the overrides.
  tovra::Result<Config> LoadFirst();

  // One watcher check: when a file appeared, went or changed, reloads over a copy of `running`.
  // Gives the new configuration, or nothing when nothing changed or the reload failed (its line
  // printed).
  std::optional<Config> Check(const Config& running);

  const std::filesystem::path& MainPath() const { return main_; }
  const std::string& EnvironmentName() const { return env_name_; }
  std::string Prefix() const;

 private:
  std::vector<FoundFile> Find(bool first);
  tovra::Status Reload(Config& cfg, const std::vector<FoundFile>& files);
  bool Switch(const char* name) const;
  void Print(std::string_view text) const;

  LoaderOptions options_;
  std::string env_name_;
  std::filesystem::path main_, env_file_, example_;
  std::vector<FoundFile> recorded_;
};

// Runs Check every `interval` and publishes what it gives, until destroyed. While no thread can
// be made for it the constructor logs the failure and tries again every `interval`; once `ctx`
// is done first nothing is watched.
class Watcher {
 public:
  Watcher(std::shared_ptr<Loader> loader, std::chrono::milliseconds interval = std::chrono::seconds(1),
          const tovra::ContextPtr& ctx = tovra::Context::Background());
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  std::shared_ptr<Loader> loader_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace config
