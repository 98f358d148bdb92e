// The analysis pipeline from request line to deleted image, driven by a stand-in Corvane program
// (this binary with --emit) through a real Application and a local chat-completions service.
//   1. Throughput: the model answers at once (no alert), 10 workers, nothing dropped; compared
//      with the same POSTs sent straight through RequestByte from 10 threads.
//   2. Overload: answers after 200 ms, 2 workers, 500 lines/s for 20 s into the default queue.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "llm/corvane.hpp"
#include "llm/process.hpp"
#include "logger/log.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "tovra/http.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The stand-in program: prints one request line per image at `rate` lines per second (0: at
// once), then waits for the "q" of the stop.
int Emit(const std::string& dir, int count, int rate) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    std::printf("aiImage_S_{\"taskId\":%d,\"currentTime\":1700000000000,\"thumbnail\":\"%s/img%d.jpg\"}_S_\n", i,
                dir.c_str(), i);
    // Output to a pipe is block buffered, so without this flush lines would arrive in batches and
    // the rate would be lost.
    std::fflush(stdout);
  }
  char q;
  // One byte of any value counts as the stop and gives exit code 0; end of input or a read error
  // gives 1.
  return ::read(0, &q, 1) == 1 ? 0 : 1;
}

// Counts the pipeline's log lines instead of writing them.
struct CountingSink final : logger::Sink {
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  // The counts rest on the wording of the log messages: a changed prefix leaves its counter at
  // zero without an error. The counters are atomic because workers may log concurrently.
  void Write(logger::Level, std::string_view message, const std::source_location&) override {
    static constexpr std::string_view kLength = "添加任务到队列, 当前队列长度: ";
    if (message.starts_with("分析未成功")) {
      ++failed;
    } else if (message.starts_with("任务队列已满(")) {
      ++dropped;
    } else if (message.starts_with(kLength)) {
      // The copy gives atol the terminated string it needs; it reads the leading digits and
      // ignores what follows.
      const long n = std::atol(std::string(message.substr(kLength.size())).c_str());
      long seen = longest.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with longest at 5 and n
      // at 7, if another thread stores 9 first, seen becomes 9 and the loop ends with 9 kept.
      while (n > seen && !longest.compare_exchange_weak(seen, n)) {
      }
    }
  }
  void Sync() override {}
  std::atomic<long> dropped{0};
  std::atomic<long> longest{0};
  std::atomic<long> failed{0};  // analyses without an answer
};

// Skips the six characters of the label; stol then passes over the blanks and stops before the
// unit. Returns -1 when no such line exists.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long Files(const fs::path& dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The names img0.jpg, img1.jpg and so on must match the paths that Emit prints.
fs::path MakeImages(const support::TempDir& root, const std::string& name, int count) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  const std::string bytes(2048, '\x5a');
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("img" + std::to_string(i) + ".jpg")) << bytes;
  return dir;
}

config::ApplicationInfo Program(const fs::path& images, int count, int rate) {
  config::ApplicationInfo info;
  info.Name = "corvane";
  // Resolved here, in the parent, to the path of this binary. With the command and three
  // parameters the child gets the five arguments that main tests for.
  info.ExeName = fs::read_symlink("/proc/self/exe").string();
  info.Command = "--emit";
  info.Params = {images.string(), std::to_string(count), std::to_string(rate)};
  return info;
}

struct Run {
  std::shared_ptr<llm::TaskQueue> queue;
  std::shared_ptr<llm::CorvaneApp> app;
  tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
};

// The worker callback keeps a reference to analysed, so the caller must declare it before the Run
// and let it outlive the queue.
Run Start(const config::ApplicationInfo& program, int maxSize, int workers, const std::string& model,
          std::atomic<long>& analysed) {
  auto settings = std::make_shared<const llm::LLMConfig>(
      llm::LLMConfig{.Categories = {{.CodeNumber = 1, .ID = "fire", .Name = "火焰", .Enabled = true}},
                     .Prompt = "detect: %s"});
  auto client = std::make_shared<const llm::LLMClient>(model, "sk-bench");
  llm::Pipeline pipeline{.settings = [settings] { return tovra::Result<std::shared_ptr<const llm::LLMConfig>>(settings); },
                         .client = [client] { return client; }};
  // The pipeline is captured by value because the local ends with this function; its lambdas hold
  // the settings and client alive. Every return of processTask is counted, whether or not the
  // model answered.
  auto process = [pipeline, &analysed](const tovra::ContextPtr& ctx, const llm::Task& t) {
    llm::processTask(pipeline, ctx, t);
    ++analysed;
  };
  Run run;
  run.queue = std::make_shared<llm::TaskQueue>(maxSize, workers, process);
  run.app = llm::NewCorvaneApp(run.ctx, program, {.Waits = {.StopProcessTimeout = 5s}, .Queue = [q = run.queue] { return q; }});
  run.app->Start();
  return run;
}

void Throughput(const support::TempDir& root, CountingSink& sink) {
  constexpr int kImages = 3000;
  constexpr int kWorkers = 10;
  support::ModelServer model;
  model.Reply(R"({"is_alert": false, "alert_types": []})");
  const fs::path images = MakeImages(root, "throughput", kImages);

  std::atomic<long> analysed{0};
  const auto t0 = Clock::now();
  // The queue has room for every image, so even if all lines arrive before the first analysis
  // ends, none has to be dropped.
  Run run = Start(Program(images, kImages, 0), kImages, kWorkers, model.Address(), analysed);
  while (Files(images) > 0) std::this_thread::sleep_for(2ms);
  // The time includes starting the child process and up to one 2 ms polling step.
  const double pipeline_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Taken before the direct requests, which go to the same server and would add to it.
  const std::size_t calls = model.Calls().size();
  run.ctx->Cancel();
  (void)run.app->Stop();

  // The same request body straight through RequestByte.
  const auto body = model.Calls().at(0).body.dump();
  // Only a view: body must stay alive until all senders have joined.
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::string url = model.Address() + "/chat/completions";
  const auto t1 = Clock::now();
  // The headers the client sends.
  const tovra::HeaderHook hook = [](tovra::Header& h) {
    h.Set("Authorization", "Bearer sk-bench");
    h.Set("Content-Type", "application/json");
  };
  const tovra::ContextPtr background = tovra::Context::Background();
  std::vector<std::jthread> senders;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWorkers; ++w) {
    senders.emplace_back([&] {
      // 3000 / 10 gives 300 requests per thread with no remainder, so both paths send the same
      // number.
      for (int i = 0; i < kImages / kWorkers; ++i) {
        if (!tovra::RequestByte(background, url, "POST", content, 10s, hook, false)) ++failed;
      }
    });
  }
  // Destroying the jthreads joins them, so the time read next covers every request.
  senders.clear();
  const double direct_s = std::chrono::duration<double>(Clock::now() - t1).count();

  const double pipeline_rate = kImages / pipeline_s;
  const double direct_rate = kImages / direct_s;
  std::printf("1. throughput, %d images, %d workers, model answering at once\n", kImages, kWorkers);
  std::printf("   pipeline (line -> deleted image): %8.0f images/s (analysed %ld, unanswered %ld, dropped %ld, "
              "model calls %zu)\n",
              pipeline_rate, analysed.load(), sink.failed.load(), sink.dropped.load(), calls);
  std::printf("   RequestByte from %d threads:      %8.0f requests/s (failed %d)\n", kWorkers, direct_rate,
              failed.load());
  std::printf("   ratio pipeline / direct:          %8.2f\n", pipeline_rate / direct_rate);
}

void Overload(const support::TempDir& root, CountingSink& sink) {
  constexpr int kRate = 500;
  constexpr int kSeconds = 20;
  constexpr int kLines = kRate * kSeconds;
  const auto defaults = config::Defaults().DoubaoSeed;
  support::ModelServer model;
  model.Reply(R"({"is_alert": false})", 200ms);
  const fs::path images = MakeImages(root, "overload", kLines);
  // The sink is shared with the throughput run, whose queue lengths would otherwise hide this
  // run's maximum.
  sink.dropped = 0;
  sink.longest = 0;

  std::atomic<long> analysed{0};
  const auto t0 = Clock::now();
  // Two workers at 200 ms each finish about 10 images per second against 500 arriving, so roughly
  // 200 of the 10,000 lines are analysed in 20 s and the rest must wait or be dropped.
  Run run = Start(Program(images, kLines, kRate), defaults.MaxTaskQueueSize, 2, model.Address(), analysed);
  long rss[3];
  const int at[3] = {5, 10, 20};
  for (int i = 0; i < 3; ++i) {
    // Sampling times are absolute from t0, so the cost of one reading does not shift the next.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(at[i]));
    rss[i] = RssKb();
  }
  std::this_thread::sleep_for(100ms);  // the last lines
  (void)run.app->Stop();
  run.ctx->Cancel();
  model.Release();

  // Read after the stop, when tasks still waiting make up the third part of the sum compared with
  // the lines sent.
  const long queued = static_cast<long>(run.queue->Len());
  std::printf("2. overload, %d lines/s for %d s, answers after 200 ms, 2 workers, queue of %d\n", kRate, kSeconds,
              defaults.MaxTaskQueueSize);
  std::printf("   sent %d, analysed %ld, dropped %ld, queued %ld (sum %ld), images left %ld\n", kLines, analysed.load(),
              sink.dropped.load(), queued, analysed.load() + sink.dropped.load() + queued, Files(images));
  std::printf("   longest queue logged %ld\n", sink.longest.load());
  std::printf("   resident memory at 5 s %ld kB, 10 s %ld kB, 20 s %ld kB\n", rss[0], rss[1], rss[2]);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: the child is this same binary, and without this branch it would run the
  // benchmarks and start further children.
  if (argc == 5 && std::string(argv[1]) == "--emit") return Emit(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  auto sink = std::make_shared<CountingSink>();
  logger::Install(sink);
  support::TempDir root;
  Throughput(root, *sink);
  Overload(root, *sink);
  return 0;
}
