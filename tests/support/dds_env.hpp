// DDS environment of tests and benchmarks: traffic stays on loopback, names stay unique.
//
// Default participant profile (request/reply participants, plain Fast DDS code):
//   etc/fastdds_loopback_profiles.xml, through FASTRTPS_DEFAULT_PROFILES_FILE. ctest sets it
//   for programs registered with PROPERTIES ${TOLVANE_DDS_TEST_PROPERTIES}; a program run by hand
//   or a benchmark calls UseLoopbackDds() before its first participant.
// QoS profile file of libQuorrel's publishers and subscribers, at its fixed path: installed by
//   the ctest fixture "dds_qos" (same property list), or by a QosProfilesInstalled object.
#pragma once

#include <string>
#include <string_view>

namespace support {

inline constexpr const char* kQosProfilesPath = "/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml";

std::string DdsDefaultProfilesFile();
// The repository's sample QoS profile file (loopback-only).
std::string QosProfilesSample();

// Sets FASTRTPS_DEFAULT_PROFILES_FILE to the loopback default profile unless it is set.
void UseLoopbackDds();

// Installs the sample at the fixed path for its lifetime and puts back what was there; safe
// beside the ctest fixture and other holders.
class QosProfilesInstalled {
 public:
  QosProfilesInstalled();
  ~QosProfilesInstalled();
  QosProfilesInstalled(const QosProfilesInstalled&) = delete;
  QosProfilesInstalled& operator=(const QosProfilesInstalled&) = delete;

 private:
  std::string holder_;
};

// A topic or service name no other test process uses: prefix, process id and a counter.
std::string UniqueDdsName(std::string_view prefix);

}  // namespace support
