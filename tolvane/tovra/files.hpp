// Whole-file reads and writes: small files the agent keeps (credentials, settings) and files that
// outside input names (maps, images), which are only ever read or deleted as regular files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace tovra {

// True when `path` names something other than a directory. A missing path is false without
// an error; a directory is false with "path is a directory"; any other failure is returned.
Result<bool> FileExists(const std::filesystem::path& path);

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> ReadFileToByte(const std::filesystem::path& fileName);

// True when `path` names a regular file after symbolic links are followed.
bool IsRegularFile(const std::filesystem::path& path);

// The whole file when `path` names a regular file after symbolic links are followed. Anything
// else (a device, a pipe, a folder) fails at once without being opened, with "open <path>: not
// a regular file"; a regular file whose read would wait fails with "read <path>: Resource
// temporarily unavailable"; other failures read "open|read <path>: <reason>". No size limit.
Result<std::vector<std::uint8_t>> ReadRegularFile(const std::filesystem::path& path);

// Deletes `path` when it names a regular file after symbolic links are followed (a link itself
// is what goes, not its target). Anything else stays: "remove <path>: not a regular file".
Status RemoveRegularFile(const std::filesystem::path& path);

// Replaces the file's contents with `data`. A temporary file beside it is written, flushed to
// disk and renamed over the old one, so readers and crashes see the old or the new contents,
// never a part. An existing file keeps its permission bits; a new one is readable and
// writable by its owner only. A symbolic link is followed and stays in place.
Status DumpBytes(const std::filesystem::path& fileName, std::span<const std::uint8_t> data);

// `v` as compact JSON through DumpBytes; an encoding error writes nothing.
template <class T>
Status WriteJsonToFile(const std::filesystem::path& fileName, const T& v) {
  Result<std::string> text = Marshal(v);
  if (!text) return Fail(text.error());
  return DumpBytes(fileName, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

}  // namespace tovra
