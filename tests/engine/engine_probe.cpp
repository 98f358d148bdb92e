// A small program on the bridge, for the tests that need a process of their own. Every log
// line of the agent's log goes to standard output as "log: <message>", between the loader's
// own lines.
//
//   engine_probe load [<working directory>]
//     changes into the directory when given, Init, "init <0|1>", a publisher made and
//     destroyed ("create: ok" or "create: <error>"), Deinit, "end"; exit status 0.
//   engine_probe publish <domain> <topic>...
//     a publisher per topic; once every one sees a subscriber ("matched"), publishes on each
//     in turn, every 20 ms, the DDSCommonRequest whose message is {"n":<i>,"topic":"<topic>"},
//     until standard input closes (at most 60 s). Exit status 0, 3 when a publisher cannot
//     be made.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dds_message.hpp"
#include "engine/engine.hpp"
#include "logger/log.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;

std::mutex out_mu;

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints every line and counts the library's publisher matches.
class PrintingSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level, std::string_view message, const std::source_location&) override {
    Print("log: " + std::string(message));
    if (message.find("DDS Publisher matched with subscriber") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++matches_;
      cv_.notify_all();
    }
  }
  void Sync() override {}

  bool WaitForMatches(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return matches_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int matches_ = 0;
};

int Load(const char* workDir) {
  if (workDir != nullptr && ::chdir(workDir) != 0) return 2;
  engine::Engine& e = engine::NewEngine();
  e.Init();
  Print(std::string("init ") + (e.IsInit() ? "1" : "0"));
  auto publisher = e.CreateCommonPublisher("engine_probe_load_" + std::to_string(::getpid()), 0);
  Print(publisher ? "create: ok" : "create: " + publisher.error().Text());
  if (publisher) e.DestroyCommonPublisher(*publisher);
  e.Deinit();
  Print("end");
  return 0;
}

int Publish(std::uint32_t domain, const std::vector<std::string>& topics, PrintingSink& sink) {
  engine::Engine& e = engine::NewEngine();
  e.Init();
  std::vector<std::shared_ptr<dds::DDSTopic>> publishers;
  for (const std::string& name : topics) {
    auto made = e.CreateCommonPublisher(name, domain);
    if (!made) {
      Print("create: " + made.error().Text());
      return 3;
    }
    publishers.push_back(*made);
  }
  if (!sink.WaitForMatches(static_cast<int>(topics.size()), 30s)) return 4;
  Print("matched");

  std::atomic<bool> closed{false};
  std::thread([&closed] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    closed = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int n = 1; !closed && std::chrono::steady_clock::now() < deadline; ++n) {
    for (const auto& topic : publishers) {
      tovra::Value message = {{"n", n}, {"topic", topic->TopicName}};
      app::DDSCommonRequest request{
          .Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count(),
          .Seq = dds::NextSeq(*topic),
          .Message = tovra::ToString(message)};
      if (!e.PublishCommonMessage(topic, tovra::ToString(request))) Print("publish failed");
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& topic : publishers) e.DestroyCommonPublisher(topic);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto sink = std::make_shared<PrintingSink>();
  logger::Install(sink);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load") return Load(argc > 2 ? argv[2] : nullptr);
  if (mode == "publish" && argc > 3) {
    return Publish(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                   std::vector<std::string>(argv + 3, argv + argc), *sink);
  }
  std::fprintf(stderr, "usage: engine_probe load [<dir>] | publish <domain> <topic>...\n");
  return 2;
}
