#include "config/config.hpp"

#include <atomic>
#include <mutex>

#include "config/fields.hpp"

namespace config {
namespace {

std::atomic<std::shared_ptr<const Config>>& Current() {
  static std::atomic<std::shared_ptr<const Config>> current{std::make_shared<const Config>()};
  return current;
}

}  // namespace

std::shared_ptr<const Config> Cfg() { return Current().load(std::memory_order_acquire); }

void SetCfg(std::shared_ptr<const Config> next) {
  if (next) Current().store(std::move(next), std::memory_order_release);
}

void UpdateCfg(const std::function<bool(Config&)>& change) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  Config next = *Cfg();
  if (change(next)) SetCfg(std::make_shared<const Config>(std::move(next)));
}

Config Defaults() {
  Config cfg;
  fields::ApplyDefaults(cfg);
  return cfg;
}

std::int64_t GetHttpTimeout() { return Cfg()->HttpTimeout; }

std::string GetSerialNumber() { return Cfg()->SerialNumber; }

}  // namespace config
