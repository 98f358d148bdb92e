// Readers of one value at a "/"-separated key path of a parsed JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// "a/b" -> {a, b}; "/a" -> {"", a}; "a//b" -> {a, "", b}; "a/" -> {a}; null or "" -> {}.
std::vector<std::string> split_json_path(const char* path);

// Each getter sets out from the member at path and returns true; when a key along the path is
// missing (or a value on the way is no object) out is left unchanged and the result is still
// true. A member of a kind the form does not accept leaves out unchanged and returns false:
//   text:       string
//   uint64_t:   any number; integers wrap modulo 2^64, fractions are cut toward zero
//   int32_t:    any number, true (1), false (0); integers wrap modulo 2^32
//   bool:       true, false
// A floating-point number whose whole part lies outside [-2^63, 2^64) is refused as well.
bool get_json_value(std::string& out, const nlohmann::json& value, const char* path);
bool get_json_value(uint64_t& out, const nlohmann::json& value, const char* path);
bool get_json_value(int32_t& out, const nlohmann::json& value, const char* path);
bool get_json_value(bool& out, const nlohmann::json& value, const char* path);

// The whole part of d as the two's-complement bits of the integer it truncates to, so that a
// float wraps like that integer; nothing outside [-2^63, 2^64) or for NaN and infinities.
std::optional<uint64_t> truncated_bits(double d);
