/*
 * Captures the current stack, turns each raw symbol text into a name and a place, and joins the
 * frames so that the result begins at the code that logged.
 */
#include "logger/stacktrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace logger {
namespace {

// "binary(mangled+0x1f) [0x...]" -> "demangled\n\tbinary+0x1f".
std::string Frame(std::string_view symbol) {
  auto open = symbol.find('(');
  auto plus = symbol.find('+', open);
  auto close = symbol.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(symbol);
  std::string binary(symbol.substr(0, open));
  // For app(_Z3foov+0x1f) the mangled part is _Z3foov and the offset +0x1f, which gives foo() and
  // then app+0x1f; without a plus the name runs up to the closing parenthesis.
  std::string mangled(symbol.substr(open + 1, (plus == std::string_view::npos || plus > close ? close : plus) - open - 1));
  std::string offset = plus != std::string_view::npos && plus < close ? std::string(symbol.substr(plus, close - plus)) : "";
  std::string name = mangled.empty() ? "?" : mangled;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     std::free);
  if (status == 0 && demangled) name = demangled.get();
  return name + "\n\t" + binary + offset;
}

bool IsLoggerFrame(std::string_view frame) {
  return frame.find("logger::") != std::string_view::npos;
}

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block for all strings, so a single free releases it.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  if (!symbols) return "";
  std::string out;
  bool skipping = true;
  // Frame 0 is this function itself.
  for (int i = 1; i < n; ++i) {
    std::string frame = Frame(symbols.get()[i]);
    // Only the leading run is dropped; a logger frame further down, below other code, stays in the
    // text.
    if (skipping && IsLoggerFrame(frame)) continue;
    skipping = false;
    if (!out.empty()) out += '\n';
    out += frame;
  }
  return out;
}

}  // namespace logger
