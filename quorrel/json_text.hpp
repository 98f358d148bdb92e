// Pieces of compact JSON texts written straight into a string, with the bytes that dumping the
// same values as nlohmann::json gives: the library's texts are built without a document.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// A byte that a JSON string holds as it is.
inline bool is_plain_json_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// text as a quoted JSON string. ASCII text is escaped here as the JSON layer escapes it; a text
// that is not plain ASCII is written by the JSON layer, whose on_invalid decides what becomes of
// bytes that are no UTF-8 (strict throws nlohmann::json::type_error, as dumping a document does).
void append_json_string(std::string& out, std::string_view text,
                        nlohmann::json::error_handler_t on_invalid);

template <std::integral T>
void append_json_number(std::string& out, T n) {
  char digits[std::numeric_limits<T>::digits10 + 2];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}
