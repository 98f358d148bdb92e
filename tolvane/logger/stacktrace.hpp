// The calling task's stack as text, one frame per line pair, the logger's own frames left out.
#pragma once

#include <string>

namespace logger {

std::string CurrentStack();

}  // namespace logger
