/*
 * Builds an entry from each message, encodes it and hands the text to a writer, for the configured
 * and the fallback sink alike. A failed write is reported on an error writer under the entry's own
 * time and is not passed back to the logging code. Neither Write tests the level; that is left to
 * Enabled, which Printf asks first.
 */
#include "logger/sinks.hpp"

#include "logger/stacktrace.hpp"

namespace logger {
namespace {

void ReportWriteError(Writer& errors, std::chrono::system_clock::time_point t, const tovra::Error& e) {
  std::string line = FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700 MST") + " write error: " + e.Text() + "\n";
  (void)errors.Write(line);
}

}  // namespace

void ZapSink::Write(Level level, std::string_view message, const std::source_location& where) {
  Entry e;
  e.level = static_cast<FileLevel>(level);
  e.time = std::chrono::system_clock::now();
  e.message = message;
  // The entry holds only the address of where, so it must be encoded before this call returns.
  if (o_.caller) e.caller = &where;
  if (o_.stack_from && static_cast<int>(level) >= static_cast<int>(*o_.stack_from)) e.stack = CurrentStack();
  if (auto st = o_.out->Write(o_.encoder->Encode(e)); !st) ReportWriteError(*o_.errors, e.time, st.error());
}

void ZapSink::Sync() { (void)o_.out->Sync(); }

FallbackSink::FallbackSink(std::unique_ptr<Writer> out, std::function<std::chrono::steady_clock::time_point()> now)
    : out_(out ? std::move(out) : std::make_unique<StreamWriter>(stderr)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  EncoderConfig c;
  c.LevelKey = "level";
  c.TimeKey = "ts";
  c.CallerKey = "caller";
  c.MessageKey = "msg";
  c.StacktraceKey = "stacktrace";
  encoder_ = std::move(*NewEncoder("json", c));
}

void FallbackSink::Write(Level level, std::string_view message, const std::source_location& where) {
  const auto l = static_cast<FileLevel>(level);
  // Sampling comes first, so a dropped line costs no stack walk and no encoding.
  if (!sampler_.Allow(l, message, now_())) return;
  Entry e;
  e.level = l;
  e.time = std::chrono::system_clock::now();
  e.message = message;
  e.caller = &where;
  if (level >= Level::Error) e.stack = CurrentStack();
  if (auto st = out_->Write(encoder_->Encode(e)); !st) {
    StreamWriter errors(stderr);
    ReportWriteError(errors, e.time, st.error());
  }
}

void FallbackSink::Sync() { (void)out_->Sync(); }

}  // namespace logger
