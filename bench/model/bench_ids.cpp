// Ids per second from the process-wide node. The layout gives one node 256 ids per 10 ms tick,
// 25,600 per second; the figures show how close GenID comes and what one id costs below the cap.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "model/id.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCap = 25600.0;

double Rate(int threads, std::chrono::milliseconds span) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        model::GenID();
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

// One tick's worth of ids, taken right after a tick began: no waiting, only the id's own cost.
double NanosPerIdBelowCap() {
  double best = 1e18;
  for (int round = 0; round < 50; ++round) {
    auto first = model::GenID();
    while ((model::GenID() >> 14) == (first >> 14)) {
    }
    auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) model::GenID();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 200;
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main() {
  model::InitNode();
  std::printf("cost of one id below the cap: %.0f ns\n", NanosPerIdBelowCap());
  for (int threads : {1, 4}) {
    double rate = Rate(threads, std::chrono::milliseconds(2000));
    std::printf("%d thread(s): %.0f ids/s = %.2f%% of the %0.f ids/s cap\n", threads, rate, 100 * rate / kCap, kCap);
  }
  return 0;
}
