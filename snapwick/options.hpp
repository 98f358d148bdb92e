// The command line of snapwick.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "snapwick/lines.hpp"

namespace snapwick {

inline constexpr std::uint64_t defaultWaitMs = 3000;

inline constexpr int exitOK = 0;
inline constexpr int exitInvalidArg = 2;
inline constexpr int exitDDSInitOrCreate = 3;
inline constexpr int exitPublishFailed = 4;
inline constexpr int exitParseFailed = 5;

struct Options {
  std::string RequestId;
  std::uint64_t DomainId = 100;
  std::string Topic = "cameraOpt";
  std::string Param = R"({"type":1})";
  std::uint64_t WaitBeforePublishMs = defaultWaitMs;
  std::uint64_t WaitBeforeExitMs = defaultWaitMs;
};

// "-name value" or "-name=value", one or two dashes, the last one of a name wins; parsing ends
// after "--". An unknown name, a missing or bad value or a bare argument prints its error and
// the usage on standard error and gives exitInvalidArg; -h and -help print the usage on
// standard output and give exitOK. `args` excludes the program name.
std::expected<Options, int> ParseOptions(std::span<const std::string> args, Lines& lines);

}  // namespace snapwick
