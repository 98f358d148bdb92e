# Debian 12 packages, as imported targets under deps::.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fastcdr REQUIRED)
find_package(fastrtps REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(deps::re2 ALIAS PkgConfig::RE2)
add_library(deps::uuid ALIAS PkgConfig::UUID)

# cpp-httplib is a compiled library here; its header needs the same feature macros.
add_library(deps_httplib INTERFACE)
target_link_libraries(deps_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
target_compile_definitions(deps_httplib INTERFACE
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
add_library(deps::httplib ALIAS deps_httplib)

# SOCI ships no CMake package.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE soci_core REQUIRED)
find_library(SOCI_SQLITE3 soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL soci_postgresql REQUIRED)
find_library(SOCI_MYSQL soci_mysql REQUIRED)
add_library(deps_soci INTERFACE)
target_include_directories(deps_soci INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(deps_soci INTERFACE ${SOCI_SQLITE3} ${SOCI_POSTGRESQL} ${SOCI_MYSQL} ${SOCI_CORE}
  SQLite::SQLite3 ${CMAKE_DL_LIBS})
add_library(deps::soci ALIAS deps_soci)

add_library(deps_boost INTERFACE)
target_link_libraries(deps_boost INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(deps::boost ALIAS deps_boost)

# Test helper: one test executable per module, its cases registered with ctest.
include(GoogleTest)
# PROPERTIES: further ctest properties of every case (e.g. ${TOLVANE_DDS_TEST_PROPERTIES}).
function(tolvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gmock GTest::gtest_main Threads::Threads)
  # DDS test programs run through a launcher that gives them a private /dev/shm; in a cross
  # build the launcher then starts the toolchain's emulator.
  if("dds_qos" IN_LIST T_PROPERTIES)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      sh ${CMAKE_SOURCE_DIR}/tests/support/private_shm.sh ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  if(name IN_LIST TOLVANE_PLAIN_TESTS)
    list(APPEND T_PROPERTIES LABELS plain)
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# Benchmark helper: built when Google Benchmark is installed, run by `make bench`.
function(tolvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_BENCHES ${name})
  endif()
endfunction()

# One test program per test file of a module's test folder: a file that does not build
# then stops only its own program. Call from tests/<module>/CMakeLists.txt.
function(tolvane_tests_per_file prefix)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tolvane_test(${prefix}_${stem} SOURCES ${f} LIBS ${T_LIBS} PROPERTIES ${T_PROPERTIES})
  endforeach()
endfunction()
