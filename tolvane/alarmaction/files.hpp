// The file steps shared by the strategy file and the action export.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tovra/error.hpp"

namespace alarmaction {

// Creates `dir` with its parents (mode 0755) when missing; empty is the working directory.
tovra::Status MakeFolders(const std::filesystem::path& dir);

// The whole file; nullopt when it does not exist.
tovra::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Writes `text` to a new file beside `path`, named path + ".tmp." + a random suffix (mode
// 0644), flushes it and renames it over `path`, then flushes the folder; a failure removes the
// new file. `failedStep` tells which of "write" and "rename" failed.
tovra::Status WriteFileReplacing(const std::string& path, const std::string& text, std::string* failedStep = nullptr);

}  // namespace alarmaction
