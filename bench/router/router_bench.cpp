// Requests per second and latency of the HTTP API over 127.0.0.1: the system information route
// (which samples the processor for 300 ms per request) and a small static file, one client and
// several clients at once. Log lines go to a sink that drops them, so the figures are the
// server's own.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "middleware/middleware.hpp"
#include "router/router.hpp"
#include "support/temp_dir.hpp"

namespace {

class DropSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

// One server for the whole run, set up as start-up does, with a static folder.
class Api {
 public:
  static Api& Get() {
    static Api api;
    return api;
  }
  int Port() const { return server_->Port(); }

 private:
  Api() {
    logger::Install(std::make_shared<DropSink>());
    config::SetCfg(std::make_shared<const config::Config>(config::Defaults()));
    dir_.Write("site/index.html", std::string(2048, 'x'));
    router::Init(*server_);
    middleware::InitLoggerMiddleware(*server_);
    server_->Static("/", (dir_ / "site").string());
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    std::thread([s = server_] { (void)s->Serve(); }).detach();
  }
  support::TempDir dir_;
  std::shared_ptr<router::Server> server_ = std::make_shared<router::Server>();
};

void Requests(benchmark::State& state, const char* path) {
  httplib::Client client("127.0.0.1", Api::Get().Port());
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(30));
  for (auto _ : state) {
    auto res = client.Get(path);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());  // items_per_second: requests per second
}

void BM_StaticFile(benchmark::State& state) { Requests(state, "/index.html"); }
void BM_SystemInfo(benchmark::State& state) { Requests(state, "/web/dashboard/system/info"); }

}  // namespace

BENCHMARK(BM_StaticFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaticFile)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SystemInfo)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemInfo)->Threads(4)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
