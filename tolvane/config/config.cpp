/*
 * Keeps the current configuration as an immutable snapshot in one shared slot; writers replace the
 * pointer, so a snapshot a reader already holds does not change.
 */
#include "config/config.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "config/fields.hpp"
#include "tovra/shared.hpp"

namespace config {
namespace {

tovra::SharedSlot<const Config>& Current() {
  // Built on first use with an empty Config; together with SetCfg ignoring null, this keeps Cfg()
  // from returning null.
  static tovra::SharedSlot<const Config> current{std::make_shared<const Config>()};
  return current;
}

}  // namespace

std::shared_ptr<const Config> Cfg() { return Current().load(); }

void SetCfg(std::shared_ptr<const Config> next) {
  if (next) Current().store(std::move(next));
}

void UpdateCfg(const std::function<bool(Config&)>& change) {
  static std::mutex mu;
  // Held while `change` runs, so `change` must not call UpdateCfg itself: the mutex is not
  // recursive.
  std::lock_guard lock(mu);
  Config next = *Cfg();
  if (change(next)) SetCfg(std::make_shared<const Config>(std::move(next)));
}

Config Defaults() {
  Config cfg;
  fields::ApplyDefaults(cfg);
  return cfg;
}

std::string EmptySecrets(const Config& cfg) {
  std::string keys;
  for (const auto& [key, value] : {std::pair{"querySecret.value", &cfg.QuerySecret.Value},
                                   {"raysenseCamera.rs1_passwd", &cfg.RaysenseCamera.Passwd},
                                   {"personSync.password", &cfg.PersonSync.Password}}) {
    // Two empty secrets give, for example, "querySecret.value, personSync.password".
    if (value->empty()) keys += (keys.empty() ? "" : ", ") + std::string(key);
  }
  return keys;
}

std::int64_t GetHttpTimeout() { return Cfg()->HttpTimeout; }

std::string GetSerialNumber() { return Cfg()->SerialNumber; }

}  // namespace config
