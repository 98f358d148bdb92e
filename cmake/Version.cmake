# Version texts of the build: the git commit and the build time, fixed at configure time.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TOLVANE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TOLVANE_COMMIT)
  set(TOLVANE_COMMIT "unknown")
endif()
string(TIMESTAMP TOLVANE_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
set(TOLVANE_VERSION "0.1.0")
