// A bridge of its own per test, loaded with the stand-in library found beside the test
// program, and the stand-in's state. The library is closed again when the bridge goes.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "fake/fake_quorrel.hpp"
#include "support/deadline.hpp"
#include "support/platform.hpp"
#include "tovra/context.hpp"

namespace fake {

using namespace std::chrono_literals;

inline constexpr auto kRetryWait = 20ms;

class FakeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Init();
    ASSERT_TRUE(engine_.IsInit());
    // The bridge's own load, not a second one: this lookup must not keep it loaded.
    void* so = dlopen(FAKE_QUORREL_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(so, nullptr) << "the bridge did not load " << FAKE_QUORREL_PATH;
    auto state = reinterpret_cast<Library* (*)()>(dlsym(so, "Fake_State"));
    auto hook = reinterpret_cast<void (*)(void (*)())>(dlsym(so, "Fake_SetUnloadHook"));
    ASSERT_NE(state, nullptr);
    ASSERT_NE(hook, nullptr);
    lib_ = state();
    set_unload_hook_ = hook;
    dlclose(so);
  }

  engine::Engine engine_{{.RetryWait = kRetryWait}};
  Library* lib_ = nullptr;
  void (*set_unload_hook_)(void (*)()) = nullptr;
};

// A handler of platform commands none of whose robot clients can be made. The teardown stops it,
// cancels its context and waits until none of its commands still runs.
template <class Handler>
class Unreachable : public FakeBridge {
 protected:
  void SetUp() override {
    FakeBridge::SetUp();
    lib_->failCreates = 1'000'000'000;
  }
  void TearDown() override {
    EndHandler();
    lib_->failCreates = 0;
  }

  // Stops and cancels the handler and waits until its last command has let it go; a test whose
  // handler uses a bridge of its own calls it before that bridge goes. A command that the
  // cancellation did not end would go on using the bridge after it is gone: the test program
  // ends then.
  void EndHandler() {
    if (server_) server_->Stop();
    ctx_->Cancel();
    const std::weak_ptr<Handler> running = server_;
    server_.reset();
    if (!support::WaitUntil([&] { return running.expired(); })) {
      support::EndTestProgram("a command still runs after the cancellation");
    }
  }

  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<Handler> server_;
};

}  // namespace fake
