// libQuorrel loaded at run time, as the agent loads it: dlopen of the built library with
// immediate binding and its DDS_ functions looked up by name.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "DDSExport.h"

namespace quorrel_test {

struct QuorrelApi {
  void* library = nullptr;
#define QUORREL_FUNCTION(name) decltype(&::DDS_##name) name = nullptr;
#include "quorrel/quorrel_functions.inc"
#undef QUORREL_FUNCTION

  // The process-wide instance; ends the program when the library or a function is missing.
  static const QuorrelApi& Get() {
    static const QuorrelApi api = Load(QUORREL_LIBRARY_PATH);
    return api;
  }

  static QuorrelApi Load(const char* path) {
    QuorrelApi api;
    api.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (api.library == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
      std::abort();
    }
#define QUORREL_FUNCTION(name)                                                          \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(api.library, "DDS_" #name));   \
  if (api.name == nullptr) {                                                            \
    std::fprintf(stderr, "missing DDS_%s\n", #name);                                    \
    std::abort();                                                                       \
  }
#include "quorrel/quorrel_functions.inc"
#undef QUORREL_FUNCTION
    return api;
  }
};

}  // namespace quorrel_test
