// The C interface: logging, release of returned texts, publishers and subscribers.
#include "DDSExport.h"

#include "dds_log.hpp"

namespace {

constexpr const char* kVersion = "1.2026.0310-unknown";
constexpr const char* kGitBranch = "unknown";
constexpr const char* kGitCommit = "unknown";

}  // namespace

extern "C" {

void DDS_SetLogCallback(DDS_LogCallback sink) {
  set_log_sink(sink);
  QLOG_INFO("Quorrel: v%s", kVersion);
  QLOG_INFO("Git branch: %s, commit: %s", kGitBranch, kGitCommit);
}

// Texts come from new_c_text.
void DDS_Free(char* text) { delete[] text; }

}  // extern "C"
