// The bridge loaded with the real libQuorrel (beside the test program), once for every test of
// one program.
#pragma once

#include <chrono>

#include "engine/engine.hpp"
#include "support/dds_env.hpp"

namespace engine_test {

using namespace std::chrono_literals;

inline constexpr auto kRetryWait = 100ms;

// Loaded once per process and kept to its end (closing is tested with engine_probe).
inline engine::Engine& LoadedEngine() {
  static engine::Engine* const loaded = [] {
    support::UseLoopbackDds();
    auto* e = new engine::Engine({.RetryWait = kRetryWait});
    e->Init();
    return e;
  }();
  return *loaded;
}

}  // namespace engine_test
