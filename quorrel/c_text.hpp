// Texts the library hands to its caller: released with DDS_Free and nothing else.
#pragma once

#include <string_view>

// A new NUL-terminated copy of text, allocated as DDS_Free releases it; null when memory runs out.
char* new_c_text(std::string_view text) noexcept;
