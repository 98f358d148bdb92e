// The process-wide levelled logger with printf-style calls: logger::Log().Infof("...", v).
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "tovra/format.hpp"

namespace logger {

enum class Level { Debug = -1, Info = 0, Warn = 1, Error = 2 };

// A format text that remembers where the call was made (the caller element of a line).
struct Fmt {
  std::string_view text;
  std::source_location where;
  Fmt(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  // One finished message; the sink adds level, time, caller and stack trace.
  virtual void Write(Level level, std::string_view message, const std::source_location& where) = 0;
  virtual void Sync() = 0;
};

class Printf {
 public:
  explicit Printf(Sink& sink) : sink_(sink) {}
  template <class... A>
  void Debugf(Fmt f, const A&... a) { Emit(Level::Debug, f, a...); }
  template <class... A>
  void Infof(Fmt f, const A&... a) { Emit(Level::Info, f, a...); }
  template <class... A>
  void Warnf(Fmt f, const A&... a) { Emit(Level::Warn, f, a...); }
  template <class... A>
  void Errorf(Fmt f, const A&... a) { Emit(Level::Error, f, a...); }
  void Sync() { sink_.Sync(); }
  // Whether a line at `level` is written: asked first where an argument costs to build.
  bool Enabled(Level level) const { return sink_.Enabled(level); }

 private:
  template <class... A>
  void Emit(Level level, const Fmt& f, const A&... a) {
    if (!sink_.Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      sink_.Write(level, f.text, f.where);
    } else {
      sink_.Write(level, tovra::Sprintf(f.text, a...), f.where);
    }
  }
  Sink& sink_;
};

// The logger built by NewLogger, or the fallback (JSON lines on standard error) before that.
Printf& Log();

// The configured logger: the printf-style handle it installed as Log().
struct Logger {
  Printf* Zap = nullptr;
};

// Builds the logger from "agent.zaplogger.yml" in `folder` (empty: the working directory), makes
// it the one Log() writes to, logs the success line and flushes. When the file cannot be read,
// decoded or composed, prints the reason on standard output and ends the process with status 2.
Logger NewLogger(const std::string& folder);

// Makes `sink` the one Log() writes to (NewLogger; tests). Lines already being written finish
// on the sink they started on.
void Install(std::shared_ptr<Sink> sink);

}  // namespace logger
