// The agent while threads run short. Each run starts the agent on the example configuration as
// an unprivileged user (uid TOLVANE_BENCH_UID, default 64123: no other process of that uid may
// run, since RLIMIT_NPROC counts every thread of the user) in namespaces of its own: only
// loopback up, a private /dev/shm, and the library's QoS profile file at its fixed path in a
// layer over /etc that only the agent sees. First under RLIMIT_NPROC N for N = 1 to 20, then
// under a limit of 64 beside a process of the same user that holds threads so that the agent can
// have only 4 or 8 in all, its main thread included. SIGTERM goes 3 s after the start. Printed
// per run: the exit status (128 + signal when it ended by one), the seconds from SIGTERM to the
// end (or from the start, when it ended by itself first), its threads at SIGTERM, the last
// thread start it was waiting for then and how many starts it gave up on the cancellation.
// Last, a neighbour that leaves 4 threads lets them go 4 s after the start: how long the agent
// then takes to finish its start-up. Needs root; without it prints why and ends with status 0.
// Arguments: the agent program and libQuorrel.so to run (default: this build's).
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kSignalAfter = 3s;
constexpr auto kEndWithin = 10s;  // killed then

uid_t BenchUid() {
  const char* text = std::getenv("TOLVANE_BENCH_UID");
  return text != nullptr ? static_cast<uid_t>(std::strtoul(text, nullptr, 10)) : 64123;
}

// Tasks (threads) whose real uid is `uid`, over all processes.
int TasksOf(uid_t uid) {
  long n = 0;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // A process that ends between the two reads counts no threads.
    if (bench_agent::StatusKb(pid, "Uid") == static_cast<long>(uid)) n += std::max(0L, bench_agent::StatusKb(pid, "Threads"));
  }
  return static_cast<int>(n);
}

// In a child before exec: a user, no supplementary groups, the thread limit.
bool BecomeUser(uid_t uid, std::optional<rlim_t> nproc) {
  if (nproc) {
    const rlimit limit{*nproc, *nproc};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  }
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Writes `text` to `path`; system calls only.
bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// In the agent's child: a network namespace with loopback up, a /dev/shm of its own and the
// library's QoS profile file at its fixed path, in a layer over /etc that only this child sees
// (`layer`: an empty folder for it, `profile`: the file's text).
bool Isolate(const std::string& layer, const std::string& profile) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256m,mode=1777") != 0) return false;
  if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) return false;
  for (const char* d : {"/upper", "/upper/morvik", "/upper/morvik/dds", "/work"}) {
    if (::mkdir((layer + d).c_str(), 0755) != 0) return false;
  }
  if (!WriteFile(layer + "/upper/morvik/dds/fastdds_qos_profiles_v3.2.xml", profile)) return false;
  const std::string overlay = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// A process of the bench's user that holds `threads` threads until Release.
class Neighbour {
 public:
  Neighbour(uid_t uid, int threads) {
    int ready[2];
    // Not inherited by the agent: it would keep the neighbour's threads from ever seeing the end.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_NPROC, &unlimited);
      if (!BecomeUser(uid, std::nullopt)) ::_exit(1);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 64 * 1024);
      int made = 1;  // this one
      for (; made < threads; ++made) {
        pthread_t t;
        if (pthread_create(&t, &attr, &Neighbour::Hold, &hold_[0]) != 0) break;
      }
      (void)!::write(ready[1], &made, sizeof made);
      char byte;
      while (::read(hold_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    if (::read(ready[0], &held_, sizeof held_) != sizeof held_) held_ = 0;
    ::close(ready[0]);
  }
  ~Neighbour() { Release(); }

  int Held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(hold_[1]);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void* Hold(void* fd) {
    char byte;
    while (::read(*static_cast<int*>(fd), &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
  }

  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  int held_ = 0;
};

struct Files {
  fs::path agent, library, dir;
};

// A run folder the bench's user owns: the agent, the library beside it, the example
// configuration, the loopback DDS profile.
std::optional<Files> Prepare(const fs::path& root, const std::string& name, const fs::path& agent,
                             const fs::path& library, uid_t uid) {
  const fs::path dir = root / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path etc = fs::path(TOLVANE_SOURCE_DIR) / "etc";
  for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
           {agent, dir / "tolvane"},
           {library, dir / "libQuorrel.so"},
           {etc / "agent.application.example.yml", dir / "agent.application.example.yml"},
           {etc / "agent.zaplogger.yml", dir / "agent.zaplogger.yml"},
           {etc / "fastdds_loopback_profiles.xml", dir / "fastdds_loopback_profiles.xml"}}) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "copy %s: %s\n", from.c_str(), ec.message().c_str());
      return std::nullopt;
    }
  }
  for (const auto& p : fs::recursive_directory_iterator(root)) (void)::chown(p.path().c_str(), uid, uid);
  (void)::chown(root.c_str(), uid, uid);
  return Files{dir / "tolvane", dir / "libQuorrel.so", dir};
}

pid_t StartAgent(const Files& f, uid_t uid, std::optional<rlim_t> nproc) {
  const std::string out = (f.dir / "output.txt").string();
  const std::string layer = (f.dir / "etc-layer").string();
  std::error_code ec;
  fs::create_directory(layer, ec);
  const std::string profile = support::ReadFile(fs::path(TOLVANE_SOURCE_DIR) / "quorrel/profiles/fastdds_qos_profiles_v3.2.xml");
  const std::string profiles = "FASTRTPS_DEFAULT_PROFILES_FILE=" + (f.dir / "fastdds_loopback_profiles.xml").string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::fchown(fd, uid, uid) != 0) ::_exit(120);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  if (!Isolate(layer, profile)) ::_exit(121);
  if (!BecomeUser(uid, nproc)) ::_exit(122);
  std::vector<std::string> args = {f.agent.string(), "-w", f.dir.string(), "-c", f.dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", profiles, "HOME=" + f.dir.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

std::string StatusText(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 120 && WEXITSTATUS(status) <= 122) {
    return "set-up " + std::to_string(WEXITSTATUS(status)) + " failed";  // output, namespaces, user
  }
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::to_string(128 + WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "?";
}

// The message of a JSON log line, without its last ": " and what follows.
std::string Message(const std::string& line) {
  const auto at = line.find("\"msg\":\"");
  if (at == std::string::npos) return {};
  std::string text = line.substr(at + 7, line.find('"', at + 7) - at - 7);
  if (auto colon = text.rfind(": "); colon != std::string::npos) text.resize(colon);
  return text;
}

// The last thread start that failed in `out` (the retrying start logs "<what> failed: ..."),
// and how many starts were given up ("... not started: context canceled").
std::pair<std::string, int> Starts(const std::string& out) {
  std::string last;
  int given_up = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Resource temporarily unavailable") != std::string::npos) last = Message(line);
    given_up += line.find("not started: context canceled") != std::string::npos;
  }
  return {last, given_up};
}

struct Outcome {
  std::string status;
  double seconds = 0;  // SIGTERM to end, or start to end when it ended by itself
  bool before_signal = false;
  bool killed = false;
  int threads = 0;        // at SIGTERM
  bool complete = false;  // the last start-up step logged before SIGTERM
  bool terminate = false;  // "terminate called ..." on its output
  std::string waiting;     // the last failed thread start before SIGTERM
  int given_up = 0;        // starts given up on the cancellation
};

constexpr const char* kLastStep = "BatchBind disabled in configuration";

// Starts the agent, sends SIGTERM kSignalAfter later and waits for its end. With `release`: 4 s
// after the start the neighbour lets its threads go, `ready` gets the seconds until the agent
// logs its last start-up step, and SIGTERM follows 1 s after that.
Outcome Run(const Files& f, uid_t uid, rlim_t nproc, Neighbour* release = nullptr, double* ready = nullptr) {
  Outcome o;
  const auto start = Clock::now();
  const pid_t pid = StartAgent(f, uid, nproc);
  int status = 0;
  bool ended = false;
  auto wait_until = [&](Clock::time_point until) {
    while (!ended && Clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return ended;
  };
  auto signal_at = start + kSignalAfter;
  if (release != nullptr && !wait_until(start + 4s)) {
    const auto released = Clock::now();
    release->Release();
    while (!wait_until(Clock::now() + 10ms) && Clock::now() < released + 20s &&
           support::ReadFile(f.dir / "output.txt").find(kLastStep) == std::string::npos) {
    }
    *ready = std::chrono::duration<double>(Clock::now() - released).count();
    signal_at = Clock::now() + 1s;
  }
  if (!wait_until(signal_at)) {
    o.threads = static_cast<int>(bench_agent::Threads(pid));
    const std::string before = support::ReadFile(f.dir / "output.txt");
    o.complete = before.find(kLastStep) != std::string::npos;
    o.waiting = Starts(before).first;
    const auto signalled = Clock::now();
    ::kill(pid, SIGTERM);
    if (!wait_until(signalled + kEndWithin)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      o.killed = true;
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  } else {
    o.before_signal = true;
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  o.status = StatusText(status);
  const std::string out = support::ReadFile(f.dir / "output.txt");
  o.terminate = out.find("terminate called") != std::string::npos;
  o.given_up = Starts(out).second;
  return o;
}

void Print(const std::string& what, const Outcome& o) {
  char when[64];
  if (o.before_signal) {
    std::snprintf(when, sizeof when, "ended by itself %.2f s after start", o.seconds);
  } else {
    std::snprintf(when, sizeof when, "%s%.2f s after SIGTERM", o.killed ? "KILLED " : "", o.seconds);
  }
  std::string notes;
  if (o.terminate) notes += "  terminate called";
  if (!o.before_signal) notes += o.complete ? "  started" : "  waiting in \"" + o.waiting + "\"";
  if (o.given_up > 0) notes += ", " + std::to_string(o.given_up) + " starts given up";
  std::printf("%-18s exit %-14s %-34s threads %2d%s\n", what.c_str(), o.status.c_str(), when, o.threads, notes.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("skipped: runs the agent as another user in namespaces of its own, which needs root\n");
    return 0;
  }
  const uid_t uid = BenchUid();
  if (const int tasks = TasksOf(uid); tasks != 0) {
    std::printf("skipped: uid %u already runs %d threads; set TOLVANE_BENCH_UID to an unused uid\n", uid, tasks);
    return 0;
  }
  const fs::path agent = argc > 1 ? fs::path(argv[1]) : fs::path(TOLVANE_AGENT);
  const fs::path library = argc > 2 ? fs::path(argv[2]) : fs::path(TOLVANE_QUORREL);
  char pattern[] = "/tmp/tolvane-threads-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  std::printf("agent %s as uid %u, SIGTERM %lld s after start; run folders under %s\n", agent.c_str(), uid,
              static_cast<long long>(kSignalAfter.count()), root.c_str());

  for (int n = 1; n <= 20; ++n) {
    auto files = Prepare(root, "nproc-" + std::to_string(n), agent, library, uid);
    if (!files) return 1;
    Print("--nproc=" + std::to_string(n), Run(*files, uid, static_cast<rlim_t>(n)));
  }
  constexpr int kLimit = 64;
  for (int free : {4, 8}) {
    auto files = Prepare(root, "neighbour-" + std::to_string(free), agent, library, uid);
    if (!files) return 1;
    Neighbour neighbour(uid, kLimit - free);
    if (neighbour.Held() != kLimit - free) {
      std::printf("the neighbour holds %d threads, not %d\n", neighbour.Held(), kLimit - free);
      return 1;
    }
    Print("neighbour, " + std::to_string(free) + " free", Run(*files, uid, kLimit));
  }
  {
    auto files = Prepare(root, "neighbour-released", agent, library, uid);
    if (!files) return 1;
    Neighbour neighbour(uid, kLimit - 4);
    double ready = -1;
    const Outcome o = Run(*files, uid, kLimit, &neighbour, &ready);
    std::printf("neighbour leaving 4 threads lets them go 4 s after the start: start-up %s %.2f s later\n",
                o.complete ? "finished" : "NOT finished", ready);
    Print("  then SIGTERM", o);
  }
  std::error_code ec;
  if (std::getenv("TOLVANE_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
  return 0;
}
