// The foreign requester of rpc_raw_peer.hpp in a process of its own, for tests whose service
// runs in the test process. Within one process Fast DDS keeps one payload pool per topic and
// passes its buffers from a reader to a writer through reference counts ThreadSanitizer cannot
// see, so a peer there makes the service's reply serialising look like a race with its reading.
// Mode (argv[1]), ending when standard input closes:
//   flood <service>   prints "FLOODING" once its endpoints exist, then writes a request
//                     "flood <n>" every millisecond and prints "REPLY <serverId>" per reply
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "peer_output.hpp"
#include "rpc_raw_peer.hpp"

namespace {

using namespace std::chrono_literals;


using quorrel_test::Print;

// Runs body on a thread until stopped; a failure is printed and makes the exit status 1.
std::jthread Task(std::atomic<bool>& failed, std::function<void(std::stop_token)> body) {
  return std::jthread([&failed, body = std::move(body)](std::stop_token stop) {
    try {
      body(stop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorrel_raw_peer: %s\n", e.what());
      failed = true;
    }
  });
}

int Flood(const std::string& service) {
  rpctest::RawPeer peer(service);
  Print("FLOODING");
  std::atomic<bool> failed{false};
  std::jthread replies = Task(failed, [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto got = peer.Take(100ms)) Print("REPLY " + got->first.header().serverId());
    }
  });
  std::jthread requests = Task(failed, [&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      peer.Send("flood " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  requests = {};
  replies = {};
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "flood") {
    std::fprintf(stderr, "usage: %s flood <service>\n", argv[0]);
    return 2;
  }
  try {
    return Flood(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorrel_raw_peer: %s\n", e.what());
    return 1;
  }
}
