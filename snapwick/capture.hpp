// The main task of snapwick: one capture command published, at most one wait for its response,
// the summary.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "engine/engine.hpp"

namespace snapwick {

// Runs one capture with the command-line arguments (without the program name) on `e`, writing
// to `out` and `err`, and gives the exit status. Whatever it created in the library is
// destroyed again before it returns; the library stays loaded.
int RunCapture(std::span<const std::string> args, engine::Engine& e, std::ostream& out, std::ostream& err);

}  // namespace snapwick
