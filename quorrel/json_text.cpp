#include "json_text.hpp"

#include <algorithm>

void append_json_string(std::string& out, std::string_view text,
                        nlohmann::json::error_handler_t on_invalid) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return is_plain_json_byte(static_cast<unsigned char>(c)); })) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  using nlohmann::detail::output_adapter;
  nlohmann::detail::serializer<nlohmann::json>(output_adapter<char>(out), ' ', on_invalid)
      .dump(nlohmann::json(text), false, false, 0);
}
