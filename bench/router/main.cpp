// The HTTP API beside plain cpp-httplib on a 1 KiB static file, loaded by wrk over 127.0.0.1 at
// 1 and 16 connections, kept alive and with "Connection: close". One run of either side moves
// by up to 1.5 times within minutes on a shared machine, so each load is measured as pairs taken
// back to back (the agent's run, then the plain server's) and only their ratios are compared:
// every pair's, then their median and quartiles per load.
//
//   bench_router [--pairs N] [--seconds S] [--only NAME]     (needs wrk: apt-get install wrk)
//
// Beside the rates: the processor time of the server's process per request (wrk is a process of
// its own), which moves less with the machine's other load than the rates do.
//
// Both servers write their request lines to standard output and a file; the bench sends its own
// standard output to a file meanwhile and empties both files between runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_api.hpp"
#include "load.hpp"
#include "plain_server.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Options {
  int pairs = 8;
  int seconds = 2;
  std::string only;  // one load by name; empty: all
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--pairs") {
      o.pairs = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    } else if (flag == "--seconds") {
      o.seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
    } else if (flag == "--only") {
      o.only = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_router [--pairs N] [--seconds S] [--only NAME]\n");
      std::exit(2);
    }
  }
  return o;
}

// The value at `q` (0 to 1) of sorted `v`, between its neighbours.
double Quantile(const std::vector<double>& v, double q) {
  double at = q * static_cast<double>(v.size() - 1);
  auto below = static_cast<std::size_t>(at);
  std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}

// User and system time of this process so far, in microseconds.
double CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Side {
  double rate = 0;         // requests per second
  double cpu_per_req = 0;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_router: needs wrk (apt-get install wrk)\n");
    return 1;
  }
  support::TempDir dir;
  dir.Write("site/page.html", std::string(1024, 'x'));
  const auto stdout_file = dir / "stdout.log";
  const std::vector<std::filesystem::path> logs = {stdout_file, dir / "agent.log", dir / "plain.log"};

  // The figures go where standard output went; the servers' lines to a file.
  std::fflush(stdout);
  FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  int redirected = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out == nullptr || redirected < 0 || ::dup2(redirected, STDOUT_FILENO) < 0) {
    std::perror("bench_router: standard output");
    return 1;
  }
  ::close(redirected);
  setvbuf(out, nullptr, _IOLBF, 0);

  bench::AgentApi agent(dir / "site", dir / "agent.log");
  bench::PlainServer plain(dir / "site", dir / "plain.log");
  const std::vector<bench::Load> loads = {
      {"1 keep-alive", 1, false},
      {"1 close", 1, true},
      {"16 keep-alive", 16, false},
      {"16 close", 16, true},
  };
  std::vector<std::vector<double>> ratios(loads.size());

  auto run = [&](int port, const bench::Load& load, int seconds) -> Side {
    // The agent's log file is not opened to append: the next line after this leaves a hole.
    for (const auto& f : logs) (void)::truncate(f.c_str(), 0);
    const double cpu = CpuMicros();
    auto r = bench::RunWrk(port, "/page.html", load, seconds);
    const double used = CpuMicros() - cpu;
    if (!r) {
      std::fprintf(out, "  wrk failed on port %d (%s)\n", port, load.name.c_str());
      std::exit(1);
    }
    if (!r->errors.empty()) std::fprintf(out, "  errors: %s\n", r->errors.c_str());
    return {r->requests_per_second, r->requests > 0 ? used / static_cast<double>(r->requests) : 0};
  };

  std::fprintf(out, "static 1 KiB file, %d s a run, %d pairs a load; requests/s, CPU us/request; ratio = agent/plain req/s\n",
               options.seconds, options.pairs);
  for (const bench::Load& load : loads) {  // warm-up, not counted
    if (!options.only.empty() && load.name != options.only) continue;
    (void)run(agent.Port(), load, 1);
    (void)run(plain.Port(), load, 1);
  }
  for (int pair = 1; pair <= options.pairs; ++pair) {
    for (std::size_t i = 0; i < loads.size(); ++i) {
      const bench::Load& load = loads[i];
      if (!options.only.empty() && load.name != options.only) continue;
      const Side a = run(agent.Port(), load, options.seconds);
      const Side p = run(plain.Port(), load, options.seconds);
      const double ratio = p.rate > 0 ? a.rate / p.rate : 0;
      ratios[i].push_back(ratio);
      std::fprintf(out, "pair %d  %-14s agent %7.0f/s %5.1f us  plain %7.0f/s %5.1f us  ratio %.3f\n", pair,
                   load.name.c_str(), a.rate, a.cpu_per_req, p.rate, p.cpu_per_req, ratio);
    }
  }
  std::fprintf(out, "\n%-14s %8s %8s %8s\n", "connections", "q1", "median", "q3");
  for (std::size_t i = 0; i < loads.size(); ++i) {
    std::vector<double> r = ratios[i];
    if (r.empty()) continue;
    std::sort(r.begin(), r.end());
    std::fprintf(out, "%-14s %8.3f %8.3f %8.3f\n", loads[i].name.c_str(), Quantile(r, 0.25), Quantile(r, 0.5),
                 Quantile(r, 0.75));
  }
  return 0;
}
