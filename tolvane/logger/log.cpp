/*
 * Keeps one process-wide forwarding sink behind Log(), so handles taken before an Install write to
 * the new sink afterwards without being changed.
 */
#include "logger/log.hpp"

#include "logger/sinks.hpp"
#include "tovra/shared.hpp"

namespace logger {
namespace {

// Forwards to the installed sink; the fallback until NewLogger installs the configured one.
class SwitchSink final : public Sink {
 public:
  SwitchSink() : current_(std::make_shared<FallbackSink>()) {}
  bool Enabled(Level level) const override { return current_.load()->Enabled(level); }
  void Write(Level level, std::string_view message, const std::source_location& where) override {
    current_.load()->Write(level, message, where);
  }
  void Sync() override { current_.load()->Sync(); }
  void Set(std::shared_ptr<Sink> sink) { current_.store(std::move(sink)); }

 private:
  tovra::SharedSlot<Sink> current_;
};

SwitchSink& Current() {
  static SwitchSink sink;
  return sink;
}

}  // namespace

Printf& Log() {
  static Printf log(Current());
  return log;
}

void Install(std::shared_ptr<Sink> sink) {
  // A null sink is ignored, so the slot keeps its last sink and the forwarding calls need no null
  // check.
  if (sink) Current().Set(std::move(sink));
}

}  // namespace logger
