#include "dds_participant.hpp"

#include <map>
#include <mutex>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastrtps/attributes/LibrarySettingsAttributes.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "dds_log.hpp"
#include "transports.hpp"

using eprosima::fastdds::dds::DomainParticipant;
using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::dds::StatusMask;
using eprosima::fastrtps::types::ReturnCode_t;

const char* const qos_profiles_file = "/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml";
const char* const participant_profile_name = "morvik_common_participant_profile";

namespace {

struct ParticipantEntry {
  DomainParticipant* participant;
  int32_t reference_count;
};

// Participants still registered when the library unloads are left alone: the DDS layer owns
// their teardown at exit.
std::mutex registry_mutex;
std::map<uint32_t, ParticipantEntry> participant_registry;
bool profiles_loaded = false;

// Fast DDS 2.9 hands samples between participants of one process straight to the reader, and
// its writers, discovery's among them, then reach readers of a participant that is being deleted
// (a crash when request/reply participants leave while others of the process still pair with
// them). Such samples take the
// process's transports instead, as they do between processes; nothing on the wire changes.
// A profile file may turn direct delivery on again, so this is checked before each participant.
void deliver_through_transports() {
  using eprosima::fastrtps::xmlparser::XMLProfileManager;
  eprosima::fastrtps::LibrarySettingsAttributes settings = XMLProfileManager::library_settings();
  if (settings.intraprocess_delivery == eprosima::fastrtps::INTRAPROCESS_OFF) return;
  settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
  XMLProfileManager::library_settings(settings);
}

}  // namespace

DomainParticipant* create_domain_participant(uint32_t domain_id, const DomainParticipantQos& qos) {
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  if (factory == nullptr) return nullptr;
  // One participant at a time: Fast DDS 2.9 reads the user's name with getpwuid while it makes
  // one (a result shared by every thread), and the settings below are the whole process's.
  static std::mutex making;
  std::lock_guard lock(making);
  // The default profile file, read once before the first participant, may hold library settings.
  (void)factory->load_profiles();
  deliver_through_transports();
  return factory->create_participant(domain_id, qos, nullptr, StatusMask::all());
}

bool load_xml_profiles() {
  if (profiles_loaded) return true;
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  if (factory == nullptr) {
    QLOG_ERROR("Failed to get DomainParticipantFactory instance");
    return false;
  }
  if (factory->load_XML_profiles_file(qos_profiles_file) != ReturnCode_t::RETCODE_OK) {
    QLOG_ERROR("Failed to load XML profiles from: %s", qos_profiles_file);
    return false;
  }
  QLOG_INFO("Successfully loaded XML profiles from: %s", qos_profiles_file);
  profiles_loaded = true;
  return true;
}

bool configure_participant_qos_from_profile(DomainParticipantQos& qos,
                                            const std::string& profile_name) {
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  if (factory == nullptr) {
    QLOG_ERROR("Failed to get DomainParticipantFactory instance");
    return false;
  }
  if (factory->get_participant_qos_from_profile(profile_name, qos) != ReturnCode_t::RETCODE_OK) {
    QLOG_ERROR("Failed to load participant QoS from profile: %s", profile_name.c_str());
    return false;
  }
  QLOG_INFO("Successfully loaded participant QoS from profile: %s", profile_name.c_str());
  return true;
}

DomainParticipant* get_participant(uint32_t domain_id) {
  std::lock_guard lock(registry_mutex);
  auto it = participant_registry.find(domain_id);
  if (it != participant_registry.end()) {
    ++it->second.reference_count;
    QLOG_INFO("Reusing existing DomainParticipant for domain_id: %u, reference_count: %d",
              domain_id, it->second.reference_count);
    return it->second.participant;
  }

  QLOG_INFO("Creating new DomainParticipant for domain_id: %u", domain_id);
  if (!load_xml_profiles()) {
    QLOG_ERROR("Failed to load XML profiles, cannot create DomainParticipant");
    return nullptr;
  }
  DomainParticipantQos qos = eprosima::fastdds::dds::PARTICIPANT_QOS_DEFAULT;
  if (!configure_participant_qos_from_profile(qos, participant_profile_name)) {
    QLOG_ERROR("Failed to configure participant QoS from profile");
    return nullptr;
  }
  leave_out_shared_memory(qos);
  DomainParticipant* participant = create_domain_participant(domain_id, qos);
  if (participant == nullptr) {
    QLOG_ERROR("Failed to create DomainParticipant for domain_id: %u", domain_id);
    return nullptr;
  }
  QLOG_INFO("DomainParticipant created successfully for domain_id: %u, name: %s", domain_id,
            qos.name().c_str());
  try {
    participant_registry.emplace(domain_id, ParticipantEntry{participant, 1});
  } catch (...) {
    (void)DomainParticipantFactory::get_instance()->delete_participant(participant);
    throw;
  }
  return participant;
}

void remove_reference(uint32_t domain_id) {
  std::lock_guard lock(registry_mutex);
  auto it = participant_registry.find(domain_id);
  if (it == participant_registry.end()) {
    QLOG_WARN("DomainParticipant for domain_id %u not found", domain_id);
    return;
  }
  --it->second.reference_count;
  QLOG_INFO("DomainParticipant reference_count decreased to: %d for domain_id: %u",
            it->second.reference_count, domain_id);
  if (it->second.reference_count > 0) return;
  QLOG_INFO("Deleting DomainParticipant for domain_id: %u", domain_id);
  (void)DomainParticipantFactory::get_instance()->delete_participant(it->second.participant);
  participant_registry.erase(it);
  QLOG_INFO("DomainParticipant deleted for domain_id: %u", domain_id);
}
