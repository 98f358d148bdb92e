#include "model/id.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/config.hpp"

namespace model {
namespace {

// Published once, fully made; readers that find it do not take nodeMu.
std::atomic<tovra::Node*> node{nullptr};
std::mutex nodeMu;

tovra::Status ensureNode() {
  if (node.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(nodeMu);
  if (node.load(std::memory_order_relaxed) != nullptr) return {};
  auto made = MakeNode(config::Cfg()->Etcd.NewId);
  if (!made) return std::unexpected(made.error());
  // Lives until the process ends: ids are taken until the very last moment.
  node.store(made->release(), std::memory_order_release);
  return {};
}

}  // namespace

tovra::Result<std::unique_ptr<tovra::Node>> MakeNode(std::int64_t newId) {
  auto made = tovra::NewNode(newId);
  if (made) return made;
  return tovra::NewNode(0);
}

void InitNode() {
  if (!ensureNode()) {
    std::fputs("failed to init snowflake for distributed ID generation\n", stderr);
    std::fflush(stderr);
    std::exit(2);
  }
}

std::int64_t GenID() {
  if (!ensureNode()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  return node.load(std::memory_order_acquire)->Generate();
}

}  // namespace model
