# DDS environment of tests: a loopback-only default participant profile for every participant
# that names no profile, and the QoS profile file at its fixed path while DDS tests run.
# A DDS test program passes ${TOLVANE_DDS_TEST_PROPERTIES} as PROPERTIES to
# tolvane_tests_per_file (or sets them on its own tests).
set(TOLVANE_DDS_DEFAULT_PROFILES ${CMAKE_SOURCE_DIR}/etc/fastdds_loopback_profiles.xml)
set(TOLVANE_DDS_QOS_SAMPLE ${CMAKE_SOURCE_DIR}/quorrel/profiles/fastdds_qos_profiles_v3.2.xml)
set(dds_qos_fixture ${CMAKE_CURRENT_SOURCE_DIR}/dds_qos_fixture.sh)

# Each ctest run is a holder of its own (two runs of one tree overlap too).
add_test(NAME dds_qos_profiles_install
  COMMAND sh ${dds_qos_fixture} install ${TOLVANE_DDS_QOS_SAMPLE} caller)
set_tests_properties(dds_qos_profiles_install PROPERTIES FIXTURES_SETUP dds_qos)
add_test(NAME dds_qos_profiles_restore COMMAND sh ${dds_qos_fixture} restore caller)
set_tests_properties(dds_qos_profiles_restore PROPERTIES FIXTURES_CLEANUP dds_qos)

# A DDS test counts as two processors: with too many participants starting at once on a
# loaded machine, discovery can miss the about 1 s window in which a request/reply client
# checks for its service.
set(TOLVANE_DDS_TEST_PROPERTIES
  FIXTURES_REQUIRED dds_qos
  PROCESSORS 2
  ENVIRONMENT FASTRTPS_DEFAULT_PROFILES_FILE=${TOLVANE_DDS_DEFAULT_PROFILES}
  PARENT_SCOPE)

# Tests that use a fixed service or topic name (the robot's own names) on a shared domain hold
# this lock, so that they never meet each other's peers.
set(TOLVANE_DDS_FIXED_NAMES_LOCK dds_fixed_names PARENT_SCOPE)

add_test(NAME DdsQosFixture.HoldersOfEndedProcessesAreDropped
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/dds_qos_fixture_test.sh)
