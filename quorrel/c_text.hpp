// Texts the library hands to its caller: released with DDS_Free and nothing else.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

// A new NUL-terminated copy of text, allocated as DDS_Free releases it; null when memory runs out.
char* new_c_text(std::string_view text) noexcept;

// The largest buffer a thread keeps between two callback texts.
inline constexpr std::size_t kCallbackTextKept = std::size_t{1} << 20;

// The compact text of j (bytes that are no UTF-8 become U+FFFD), written into a buffer that the
// calling thread keeps, so that a large message does not allocate its text anew each time.
// Valid until the thread's next call.
const char* callback_text(const nlohmann::json& j);
