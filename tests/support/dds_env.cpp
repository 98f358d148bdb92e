/*
 * Locates the repository's DDS profiles under the compile-time source folder, installs one at a
 * fixed path through a shell script, and builds process-unique names. The script gets the same
 * holder name for install and restore.
 */
#include "support/dds_env.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

std::string FixtureScript() { return std::string(TOLVANE_SOURCE_DIR) + "/tests/support/dds_qos_fixture.sh"; }

// `args` reaches the shell as it stands, so callers quote paths themselves; a non-zero status
// becomes an exception.
void RunFixture(const std::string& args) {
  const std::string command = "sh '" + FixtureScript() + "' " + args;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string DdsDefaultProfilesFile() {
  return std::string(TOLVANE_SOURCE_DIR) + "/etc/fastdds_loopback_profiles.xml";
}

std::string QosProfilesSample() {
  return std::string(TOLVANE_SOURCE_DIR) + "/quorrel/profiles/fastdds_qos_profiles_v3.2.xml";
}

void UseLoopbackDds() { setenv("FASTRTPS_DEFAULT_PROFILES_FILE", DdsDefaultProfilesFile().c_str(), 0); }

// When the script fails this throws, so the destructor does not run and no restore follows.
QosProfilesInstalled::QosProfilesInstalled() : holder_("pid-" + std::to_string(getpid())) {
  RunFixture("install '" + QosProfilesSample() + "' " + holder_);
}

QosProfilesInstalled::~QosProfilesInstalled() {
  try {
    RunFixture("restore " + holder_);
  } catch (...) {
    // The next holder's restore puts the machine back.
  }
}

std::string UniqueDdsName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace support
