/*
 * Makes texts that leave the library: heap copies that the caller releases, and JSON texts in a
 * per-thread buffer reused from call to call.
 */
#include "c_text.hpp"

#include <cstring>
#include <new>
#include <string>

char* new_c_text(std::string_view text) noexcept {
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

const char* callback_text(const nlohmann::json& j) {
  thread_local std::string text;
  // clear keeps the capacity, so only the swap gives back a buffer above 1 MiB.
  if (text.capacity() > kCallbackTextKept) std::string().swap(text);
  text.clear();
  nlohmann::detail::serializer<nlohmann::json>(nlohmann::detail::output_adapter<char>(text), ' ',
                                               nlohmann::json::error_handler_t::replace)
      .dump(j, false, false, 0);
  return text.c_str();
}
