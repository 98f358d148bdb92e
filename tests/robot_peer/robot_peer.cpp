// robot_peer: stands in for the robot's request/reply services in tests.
//
//   robot_peer --script <file or JSON text> [--record <file>] [--library <libQuorrel.so>] [--stamp]
//
// Serves every service named in the script on DDS domain 0 and appends each request it receives
// to the record file as one JSON line:
//   {"async":false,"clientId":"tolvane","data":"{}","service":"<name>","serviceName":"...",
//    "taskData":"...","timestamp":...}
// With --stamp each line also holds "receivedNs": CLOCK_MONOTONIC in nanoseconds at receipt
// (for latency benchmarks on this machine).
// Prints "ready" on standard output once all services serve, and "stopped" after it has shut
// them down, on SIGTERM or SIGINT or when standard input (if it is a pipe) is closed. Exit
// status 0 after a clean stop, 2 for a bad command line or script, 3 when a service fails.
// The library's log lines go to standard error.
//
// Script:
//   {"mode": "scripted",                       (default) replies as scripted below
//    "services": {"<name>": [<reply>, ...]}}   replies used in turn, the last one repeating
//   {"mode": "c", "services": {...}}           serves through DDS_CreateRpcService of the
//                                              library given with --library (loaded with
//                                              dlopen); every reply is then empty, and only
//                                              "delayMs" applies
// A reply (every key optional):
//   "code" (0), "message" (""), "serverId" ("robot_peer"), "timestamp" (now in Unix ms),
//   "taskResult" ("": a string as it is, any other JSON value as its compact text),
//   "delayMs" (0: how long the handler takes; requests run in parallel),
//   "reply" (true; false sends no reply, so the caller's "result" is false after its
//   time-out), "result" (true; false is the same as "reply": false, since a caller sees
//   "result" false only when no reply comes).
// A service given as one reply object instead of a list answers every request with it.
// The transports come from the default profile (FASTRTPS_DEFAULT_PROFILES_FILE), as for the
// library's own request/reply participants.

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DDSExport.h"
#include "dds_log.hpp"
#include "ddsrpcService.hpp"

namespace {

using nlohmann::json;

struct ScriptedReply {
  int32_t code = 0;
  std::string message;
  std::string server_id = "robot_peer";
  std::optional<uint64_t> timestamp;
  std::string task_result;
  std::chrono::milliseconds delay{0};
  bool reply = true;
};

ScriptedReply parse_reply(const json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a reply must be an object");
  ScriptedReply r;
  r.code = entry.value("code", 0);
  r.message = entry.value("message", "");
  r.server_id = entry.value("serverId", r.server_id);
  if (entry.contains("timestamp")) r.timestamp = entry.at("timestamp").get<uint64_t>();
  if (entry.contains("taskResult")) {
    const json& t = entry.at("taskResult");
    r.task_result = t.is_string() ? t.get<std::string>() : t.dump();
  }
  r.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
  r.reply = entry.value("reply", true) && entry.value("result", true);
  return r;
}

class Recorder {
 public:
  Recorder(const std::string& path, bool stamp) : stamp_(stamp) {
    if (!path.empty()) out_.open(path, std::ios::app);
  }
  void record(const std::string& service, const std::string& request_text) {
    timespec received{};
    clock_gettime(CLOCK_MONOTONIC, &received);
    json line = json::parse(request_text);
    line["service"] = service;
    if (stamp_) line["receivedNs"] = static_cast<int64_t>(received.tv_sec) * 1000000000 + received.tv_nsec;
    std::lock_guard lock(mutex_);
    if (out_.is_open()) out_ << line.dump() << '\n' << std::flush;
  }

 private:
  bool stamp_;
  std::mutex mutex_;
  std::ofstream out_;
};

// One served name: its replies in turn.
class Script {
 public:
  Script(std::string service, std::vector<ScriptedReply> replies, Recorder& recorder)
      : service_(std::move(service)), replies_(std::move(replies)), recorder_(recorder) {}

  const std::string& service() const { return service_; }

  // Records the request and gives the reply to use for it.
  ScriptedReply next(const std::string& request_text) {
    recorder_.record(service_, request_text);
    std::lock_guard lock(mutex_);
    const ScriptedReply& r = replies_[std::min(used_, replies_.size() - 1)];
    ++used_;
    return r;
  }

 private:
  std::string service_;
  std::vector<ScriptedReply> replies_;
  Recorder& recorder_;
  std::mutex mutex_;
  std::size_t used_ = 0;
};

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void log_to_stderr(int32_t /*level*/, const char* text) { std::fprintf(stderr, "%s\n", text); }

// Serves through the linked library classes, so replies carry the scripted fields.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script& script)
      : service_([&script](const TaskRequestType& request) {
          const ScriptedReply r = script.next(RobotService::request_text(request));
          std::this_thread::sleep_for(r.delay);
          if (!r.reply) throw std::runtime_error("scripted: no reply");
          TaskReplyType reply;
          reply.header().serverId(r.server_id);
          reply.header().timestamp(r.timestamp.value_or(now_ms()));
          reply.header().error().code(r.code);
          reply.header().error().message(r.message);
          reply.taskResult(r.task_result);
          return reply;
        }),
        name_(script.service()) {}

  bool init() { return service_.init(name_); }

 private:
  TaskService service_;
  std::string name_;
};

// Serves through the C interface of a loaded library; replies are the library's empty ones.
class CInterfaceServer {
 public:
  struct Api {
    decltype(&DDS_CreateRpcService) create = nullptr;
    decltype(&DDS_DestroyRpcService) destroy = nullptr;
  };

  CInterfaceServer(const Api& api, Script& script) : api_(api), script_(script) {}
  ~CInterfaceServer() {
    if (handle_ != nullptr) api_.destroy(handle_);
  }

  bool init() {
    handle_ = api_.create(script_.service().c_str(), &CInterfaceServer::on_request, &script_);
    return handle_ != nullptr;
  }

 private:
  static BOOL on_request(const char* text, void* user_data) {
    try {
      const ScriptedReply r = static_cast<Script*>(user_data)->next(text);
      std::this_thread::sleep_for(r.delay);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "robot_peer: %s\n", e.what());
    }
    return 1;
  }

  Api api_;
  Script& script_;
  void* handle_ = nullptr;
};

struct Options {
  std::string script;
  std::string record;
  std::string library;
  bool stamp = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stamp") {
      o.stamp = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value of " + arg);
    const std::string value = argv[++i];
    if (arg == "--script") {
      o.script = value;
    } else if (arg == "--record") {
      o.record = value;
    } else if (arg == "--library") {
      o.library = value;
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (o.script.empty()) throw std::invalid_argument("--script is required");
  return o;
}

json load_script(const std::string& arg) {
  if (!arg.empty() && arg.front() == '{') return json::parse(arg);
  std::ifstream in(arg);
  if (!in) throw std::invalid_argument("cannot read " + arg);
  return json::parse(in);
}

// Blocks until SIGTERM or SIGINT, or the end of standard input when it is a pipe.
void wait_for_stop(int signal_fd) {
  struct stat st {};
  const bool stdin_pipe = fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, stdin_pipe ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (stdin_pipe && fds[1].revents != 0) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the signal descriptor sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  Options options;
  json script;
  std::vector<std::unique_ptr<Script>> scripts;
  try {
    options = parse_args(argc, argv);
    script = load_script(options.script);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "robot_peer: %s\n", e.what());
    return 2;
  }

  Recorder recorder(options.record, options.stamp);
  try {
    for (const auto& [name, replies] : script.at("services").items()) {
      std::vector<ScriptedReply> parsed;
      if (replies.is_array()) {
        for (const json& entry : replies) parsed.push_back(parse_reply(entry));
      } else {
        parsed.push_back(parse_reply(replies));
      }
      if (parsed.empty()) parsed.emplace_back();
      scripts.push_back(std::make_unique<Script>(name, std::move(parsed), recorder));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "robot_peer: bad script: %s\n", e.what());
    return 2;
  }

  const std::string mode = script.value("mode", "scripted");
  int status = 0;
  if (mode == "c") {
    void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "robot_peer: %s\n", dlerror());
      return 2;
    }
    auto set_log = reinterpret_cast<decltype(&DDS_SetLogCallback)>(
        dlsym(library, "DDS_SetLogCallback"));
    CInterfaceServer::Api api{
        reinterpret_cast<decltype(&DDS_CreateRpcService)>(dlsym(library, "DDS_CreateRpcService")),
        reinterpret_cast<decltype(&DDS_DestroyRpcService)>(
            dlsym(library, "DDS_DestroyRpcService"))};
    if (set_log == nullptr || api.create == nullptr || api.destroy == nullptr) {
      std::fprintf(stderr, "robot_peer: %s lacks the service functions\n",
                   options.library.c_str());
      return 2;
    }
    set_log(&log_to_stderr);
    {
      std::vector<std::unique_ptr<CInterfaceServer>> servers;
      for (auto& s : scripts) {
        servers.push_back(std::make_unique<CInterfaceServer>(api, *s));
        if (!servers.back()->init()) status = 3;
      }
      if (status == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        wait_for_stop(signal_fd);
      }
    }
    // The library stays loaded: the process ends right after, and DDS threads may still hold
    // its callbacks.
  } else if (mode == "scripted") {
    set_log_sink(&log_to_stderr);
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (auto& s : scripts) {
      servers.push_back(std::make_unique<ScriptedServer>(*s));
      if (!servers.back()->init()) status = 3;
    }
    if (status == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
      wait_for_stop(signal_fd);
    }
  } else {
    std::fprintf(stderr, "robot_peer: unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (status == 0) {
    std::printf("stopped\n");
    std::fflush(stdout);
  }
  return status;
}
