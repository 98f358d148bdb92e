/*
 * Converts between bytes and Base64 text, three bytes to four symbols. Encoding appends to a
 * string the caller already has, while decoding collects bits symbol by symbol and tracks the
 * place within each group of four to check the padding.
 */
#include "tovra/base64.hpp"

#include <cstring>

namespace tovra {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  const std::size_t size = data.size();
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // The one or two bytes left over are filled up with zero bits. A single 0x4D gives indexes 19
  // and 16, hence "TQ==".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t n = p[i] << 16;
    if (rest == 2) n |= p[i + 1] << 8;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int quad = 0;  // symbols in the current group of four, padding included
  std::size_t pad_at = std::string_view::npos;
  auto fail = [](std::size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // A group needs two symbols to hold one byte, so padding can stand only in its third or
      // fourth place.
      if (quad < 2) return fail(i);
      if (pad_at == std::string_view::npos) pad_at = i;
      if (++quad == 4) quad = 0;
      continue;
    }
    const char* p = std::strchr(kBase64, c);
    // strchr also finds the terminating NUL of the table, hence the separate test for it. Once
    // padding has been seen, no further symbol is accepted.
    if (c == '\0' || p == nullptr || pad_at != std::string_view::npos) return fail(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    quad = (quad + 1) % 4;
  }
  // A last group cut short is reported where it starts; one short of its padding, at the end.
  if (quad != 0) return fail(pad_at == std::string_view::npos ? text.size() - quad : text.size());
  return bytes;
}

}  // namespace tovra
