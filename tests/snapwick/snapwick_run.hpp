// The real snapwick program and the scripted responder as children of a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace snapwick_test {

using namespace std::chrono_literals;

// One finished run: status (-1 when it did not end in time), standard output lines, standard
// error text.
struct Outcome {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

inline Outcome RunSnapwick(const std::vector<std::string>& args, const support::SpawnOptions& spawn = {},
                       const std::string& program = SNAPWICK_PATH) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  support::SpawnOptions options = spawn;
  options.captureStderr = true;
  support::ChildProcess child(argv, options);
  Outcome run;
  run.status = child.Wait(40s);
  run.out = child.Lines();
  run.err = child.Err();
  return run;
}

// Lines of standard output that are snapwick's own (the bridge's loader and log lines left out).
// The response reader prints beside the main task, so a quick answer's lines may come before the
// main task's wait line; that line is put back right after the publish line, which it follows in
// the main task, when only the reader's lines came between.
inline std::vector<std::string> OwnLines(const Outcome& run) {
  std::vector<std::string> own;
  for (const std::string& line : run.out) {
    if (line.starts_with("[") || line.starts_with("{") || line.starts_with("}") || line.starts_with(" ")) {
      own.push_back(line);
    }
  }
  const auto starts = [](const char* prefix) { return [prefix](const std::string& l) { return l.starts_with(prefix); }; };
  const auto publish = std::find_if(own.begin(), own.end(), starts("[INFO] publish message: "));
  const auto wait = std::find_if(publish, own.end(), starts("[INFO] wait response before exit: "));
  if (publish != own.end() && wait != own.end() && std::all_of(publish + 1, wait, starts("[DEBUG] "))) {
    std::rotate(publish + 1, wait, wait + 1);
  }
  return own;
}

// The lines from the summary's opening brace on, as one text.
inline std::string SummaryText(const Outcome& run) {
  std::string text;
  bool in = false;
  for (const std::string& line : run.out) {
    if (line == "{") in = true;
    if (in) text += line + "\n";
  }
  return text;
}

inline std::int64_t UnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The raw-message line of a response the responder sent with this message text.
inline std::string Raw(const std::string& message) {
  return "[DEBUG] subscriber raw message: " +
         nlohmann::json{{"message", message}, {"seq", 7}, {"timestamp", 1700000000000LL}}.dump();
}

class Responder {
 public:
  // Started and initialised; its steps as capture_responder takes them.
  Responder(std::uint32_t domain, const std::vector<std::string>& steps, const std::string& topic = "cameraOpt") {
    std::vector<std::string> argv{RESPONDER_PATH, std::to_string(domain), topic};
    argv.insert(argv.end(), steps.begin(), steps.end());
    child_ = std::make_unique<support::ChildProcess>(argv);
    EXPECT_TRUE(child_->WaitForLine([](const std::string& l) { return l == "READY"; }, 30s));
  }
  ~Responder() {
    child_->CloseStdin();
    child_->Wait(10s);
  }

  // The command envelopes it received so far.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const std::string& line : child_->Lines()) {
      if (line.starts_with("COMMAND ")) commands.push_back(line.substr(8));
    }
    return commands;
  }
  support::ChildProcess& Child() { return *child_; }

 private:
  std::unique_ptr<support::ChildProcess> child_;
};

// One run of snapwick against a fresh responder, with its times.
struct Exchange {
  std::unique_ptr<Responder> responder;
  Outcome run;
  std::chrono::steady_clock::duration took{};
  std::int64_t before = 0;  // Unix ms around the run
  std::int64_t after = 0;
};

inline std::int64_t MonotonicMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wait before publishing that the run announced, in ms (none: 0).
inline std::int64_t PublishWaitMs(const Outcome& run) {
  const std::string prefix = "[INFO] wait before publish: ";
  for (const std::string& line : run.out) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return 0;
}

// Runs until the responder had matched both of snapwick's endpoints before snapwick could
// publish and got the command, at most three times. Snapwick publishes after a fixed wait, so
// the run is judged on the responder's own match time (both sides read CLOCK_MONOTONIC)
// against the earliest moment of publishing; a loaded machine can make discovery outlast it.
inline Exchange RunAgainstResponder(std::uint32_t domain, const std::vector<std::string>& steps,
                                    const std::vector<std::string>& args) {
  Exchange x;
  for (int attempt = 1;; ++attempt) {
    x.responder = nullptr;
    x.responder = std::make_unique<Responder>(domain, steps);
    x.before = UnixMilli();
    const std::int64_t spawned = MonotonicMilli();
    const auto started = std::chrono::steady_clock::now();
    x.run = RunSnapwick(args);
    x.took = std::chrono::steady_clock::now() - started;
    x.after = UnixMilli();
    std::optional<std::int64_t> matched_at;
    bool command = false;
    x.responder->Child().WaitForLine(
        [&](const std::string& l) {
          if (l.starts_with("MATCHED ")) matched_at = std::stoll(l.substr(8));
          if (l.starts_with("COMMAND ")) command = true;
          return matched_at && command;
        },
        5s);
    const std::int64_t earliest_publish = spawned + PublishWaitMs(x.run);
    const bool in_time = matched_at && *matched_at < earliest_publish;
    if ((in_time && command) || attempt == 3) return x;
    std::cerr << "discovery ended " << (matched_at ? std::to_string(*matched_at - earliest_publish) + " ms after" : "not")
              << " the earliest publishing" << (command ? "" : ", the command was lost") << " (attempt " << attempt
              << "); once more\n";
  }
}

}  // namespace snapwick_test
