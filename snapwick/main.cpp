// snapwick: publishes one capture command for a camera, waits for the matching response and
// prints the summary.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "logger/log.hpp"
#include "snapwick/capture.hpp"

int main(int argc, char** argv) {
  int status = 1;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    status = snapwick::RunCapture(args, engine::NewEngine(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snapwick: %s\n", e.what());
  }
  // Ends at once: the library's threads may still run, so no static destructor may.
  logger::Log().Sync();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}
