/*
 * Finds the YAML files, layers them into a Config and keeps the running one up to date. Values
 * build up in a fixed order: declared defaults, main file, environment file, then environment
 * variables, each able to replace the one before. Load does the first pass and publishes the
 * result, then hands the same Loader to a Watcher, whose thread compares file times with the ones
 * recorded at the last load. A failed first load ends the process; a failed reload keeps the
 * running configuration.
 */
#include "config/loader.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "tovra/loops.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "agent.application.yml" with `infix` put before the extension.
fs::path WithInfix(const fs::path& path, const std::string& infix) {
  // With infix "test", "agent.application.yml" becomes "agent.application.test.yml", because
  // stem() drops only the last extension.
  return path.parent_path() / (path.stem().string() + "." + infix + path.extension().string());
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  return fs::is_regular_file(path, ec);
}

std::string FileList(const std::vector<FoundFile>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += " ";
    out += files[i].path.string();
  }
  return out + "]";
}

tovra::Status DecodeFile(const fs::path& path, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path.string());
  } catch (const YAML::BadFile&) {
    return tovra::Fail(path.string() + ": cannot open file");
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero, hence the + 1.
    std::string where = e.mark.is_null() ? "" : ": line " + std::to_string(e.mark.line + 1) + ", column " +
                                                    std::to_string(e.mark.column + 1);
    return tovra::Fail(path.string() + where + ": " + e.msg);
  }
  try {
    // An empty file gives a null root, which Decode accepts and leaves cfg unchanged.
    if (auto st = fields::Decode(root, cfg, ""); !st) return tovra::Fail(path.string() + ": " + st.error().Text());
  } catch (const YAML::Exception& e) {
    return tovra::Fail(path.string() + ": " + e.msg);
  }
  return {};
}

std::string ToYaml(const Config& cfg) {
  YAML::Emitter out;
  fields::Emit(out, cfg, "");
  return out.c_str();
}

}  // namespace

Loader::Loader(LoaderOptions options) : options_(std::move(options)) {
  // The fallbacks must be in place before the lookups below, which already call getenv.
  if (!options_.getenv) options_.getenv = ProcessGetenv;
  if (!options_.print) options_.print = PrintStdout;
  auto env = options_.getenv("ENV");
  // ENV=dev changes the base name, and the names below build on it: the environment file is then
  // "agent.application.dev.development.yml" by default.
  std::string main_name = env && *env == "dev" ? "agent.application.dev.yml" : "agent.application.yml";
  main_ = options_.folder.empty() ? fs::path(main_name) : fs::path(options_.folder) / main_name;

  auto name = options_.getenv("TOLVANE_CONFIG_ENV");
  if (name && !name->empty()) {
    env_name_ = *name;
  } else if (options_.program.find("_test") != std::string::npos || options_.program.ends_with(".test")) {
    env_name_ = "test";
  } else {
    env_name_ = "development";
  }
  env_file_ = WithInfix(main_, env_name_);
  example_ = WithInfix(main_, "example");
}

std::string Loader::Prefix() const {
  auto prefix = options_.getenv("TOLVANE_CONFIG_PREFIX");
  if (!prefix || prefix->empty()) return std::string(kDefaultPrefix);
  // An empty variable means the default prefix, so "-" is the way to ask for none.
  if (*prefix == "-") return "";
  return *prefix;
}

bool Loader::Switch(const char* name) const {
  auto value = options_.getenv(name);
  return value && fields::OverrideTruth(*value);
}

void Loader::Print(std::string_view text) const { options_.print(text); }

std::vector<FoundFile> Loader::Find(bool first) {
  std::vector<FoundFile> found;
  auto add = [&](const fs::path& path) {
    std::error_code ec;
    auto modified = fs::last_write_time(path, ec);
    // An unreadable time becomes the earliest possible one, so it never looks newer than the
    // recorded time.
    found.push_back({path, ec ? fs::file_time_type::min() : modified});
  };
  if (IsRegularFile(main_)) add(main_);
  // Order matters: Reload decodes in this order, so the environment file overrides the main one.
  if (IsRegularFile(env_file_)) add(env_file_);
  if (found.empty()) {
    if (IsRegularFile(example_)) {
      // Said on the first load only; otherwise the watcher would repeat it at each check.
      if (first && !Switch("TOLVANE_CONFIG_SILENT")) {
        Print("Failed to find configuration " + main_.string() + ", using example file " + example_.string() + "\n");
      }
      add(example_);
    } else if (!Switch("TOLVANE_CONFIG_SILENT")) {
      Print("Failed to find configuration " + main_.string() + "\n");
    }
  }
  return found;
}

tovra::Status Loader::Reload(Config& cfg, const std::vector<FoundFile>& files) {
  const bool debug = Switch("TOLVANE_CONFIG_DEBUG") || Switch("TOLVANE_CONFIG_VERBOSE");
  if (debug) Print("Current environment: '" + env_name_ + "'\n");
  // Defaults go in before the files, so an explicit 0 or false in a file survives. On a reload
  // they touch only fields that are zero in the running copy.
  fields::ApplyDefaults(cfg);
  for (const FoundFile& file : files) {
    if (debug) Print("Loading configurations from file '" + file.path.string() + "'...\n");
    // Returning here leaves recorded_ as it was, so a changed file that does not parse is tried
    // again at each check. cfg may be half filled by then; callers pass a scratch object and drop
    // it on failure.
    if (auto st = DecodeFile(file.path, cfg); !st) return st;
  }
  // Recorded before the overrides: a failing override is tried again only when a file changes.
  recorded_ = files;
  if (auto st = fields::ApplyOverrides(cfg, Prefix(), options_.getenv); !st) return st;
  if (debug) Print("Configuration:\n" + ToYaml(cfg) + "\n");
  return {};
}

tovra::Result<Config> Loader::LoadFirst() {
  Config cfg;
  if (auto st = Reload(cfg, Find(true)); !st) return std::unexpected(st.error());
  return cfg;
}

std::optional<Config> Loader::Check(const Config& running) {
  std::vector<FoundFile> files = Find(false);
  // The count catches a file that went away, the loop a new path or a later time. Going from main
  // plus environment file to main alone is 1 against 2.
  bool changed = files.size() != recorded_.size();
  for (const FoundFile& file : files) {
    auto it = std::find_if(recorded_.begin(), recorded_.end(), [&](const FoundFile& r) { return r.path == file.path; });
    if (it == recorded_.end() || file.modified > it->modified) changed = true;
  }
  if (!changed) return std::nullopt;
  // Starts from the running values, so settings filled in at run time survive. A key deleted from
  // a file likewise keeps its last value instead of returning to its default.
  Config next = running;
  if (auto st = Reload(next, files); !st) {
    Print("Failed to reload configuration from " + FileList(files) + ", got error " + st.error().Text() + "\n");
    return std::nullopt;
  }
  return next;
}

Watcher::Watcher(std::shared_ptr<Loader> loader, std::chrono::milliseconds interval, const tovra::ContextPtr& ctx)
    : loader_(std::move(loader)), interval_(interval) {
  thread_ = tovra::StartThread(ctx, interval_, "configuration watcher not started: %s", [this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      // The predicate is constantly false, so the wait ends only when the interval has passed or a
      // stop is requested; a stop need not wait out the interval.
      cv_.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
      try {
        UpdateCfg([&](Config& cfg) {
          auto next = loader_->Check(cfg);
          if (next) cfg = std::move(*next);
          // Tells UpdateCfg whether cfg was replaced.
          return next.has_value();
        });
      } catch (const std::exception& e) {
        PrintStdout(std::string("configuration watcher: ") + e.what() + "\n");
      }
    }
  });
}

Watcher::~Watcher() {
  // The thread uses mu_, cv_ and loader_ through this, so it must have finished before the members
  // are destroyed. joinable() covers a thread that was not started, on which join() would throw.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const Config> Load(const std::string& folder, const tovra::ContextPtr& ctx) {
  auto loader = std::make_shared<Loader>(LoaderOptions{.folder = folder, .program = program_invocation_name});
  auto cfg = loader->LoadFirst();
  if (!cfg) {
    PrintStdout("Failed to read agent.application.yml: " + cfg.error().Text());
    std::exit(2);
  }
  // Published before the watcher starts, since its checks work on the running configuration.
  SetCfg(std::make_shared<const Config>(std::move(*cfg)));
  // Runs until the process ends.
  static Watcher watcher(loader, std::chrono::seconds(1), ctx);
  return Cfg();
}

}  // namespace config
