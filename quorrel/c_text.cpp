#include "c_text.hpp"

#include <cstring>
#include <new>

char* new_c_text(std::string_view text) noexcept {
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}
