// Standard Base64 (RFC 4648 alphabet, with padding), as the JSON layer writes byte fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.hpp"

namespace tovra {

void AppendBase64(std::string& out, std::span<const std::uint8_t> data);
std::string EncodeBase64(std::span<const std::uint8_t> data);

// Line breaks are skipped; any other byte outside the alphabet, misplaced padding or a
// final group that is not whole gives "illegal base64 data at input byte <n>".
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace tovra
