// Tolerant reading of JSON written by language models and outside peers: keys without
// quotes, single quotes, trailing commas, missing brackets, stray prose, Markdown fences.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

// Turns any text into a compact JSON text. Valid JSON comes back with its insignificant
// blanks removed; anything else is read leniently as one value and that value is encoded.
// Empty text when the value cannot be encoded (a number beyond single precision) or nests
// deeper than the reader follows (kRepairMaxDepth containers).
// Runs in time linear in the input; never fails otherwise.
std::string RepairJSON(std::string_view in);

// The fenced block of `s` from the first "```json" to the last "```", fences included;
// `s` itself when there is no such block.
std::string ExtractJSONBlock(std::string_view s);

// The JSON part of a model reply: trimmed, line feeds removed, the fenced block cut out and
// its fences dropped. Not validated.
std::string ParseToJson(std::string_view v);

inline constexpr int kRepairMaxDepth = 1000;

}  // namespace tovra
