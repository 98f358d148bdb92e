/*
 * Appends a quoted JSON string in one pass: runs of plain bytes are copied whole and
 * append_escaped writes the bytes between them. The first non-ASCII byte ends that pass, and the
 * library's serializer writes the whole text anew.
 */
#include "json_text.hpp"

namespace {

// A quote, a backslash or a control byte as the JSON writer escapes it.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out.append({'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]});
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text,
                        nlohmann::json::error_handler_t on_invalid) {
  // Marks where to cut out back to, since the serializer writes its own opening quote.
  const std::size_t start = out.size();
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t run = i;
    while (i < text.size() && is_plain_json_byte(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + run, i - run);
    // The run reached the end, so there is no text[i] to read.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Non-ASCII text: the writer's own checks of UTF-8 decide.
      out.resize(start);
      using nlohmann::detail::output_adapter;
      nlohmann::detail::serializer<nlohmann::json>(output_adapter<char>(out), ' ', on_invalid)
          .dump(nlohmann::json(text), false, false, 0);
      return;
    }
    append_escaped(out, c);
  }
  out += '"';
}
