# Sanitizer builds for local checks; CI builds without. -DTOLVANE_SANITIZE=thread gives
# ThreadSanitizer, -DTOLVANE_SANITIZE=address AddressSanitizer with UndefinedBehaviorSanitizer.
# Every program of the build starts with the options of sanitize/defaults.cpp, whose
# suppression files hold reports inside Fast DDS alone (project code is fixed, never
# suppressed); options in the environment still come on top.
set(TOLVANE_SANITIZE "" CACHE STRING "Sanitizer build: thread, address or empty")
set_property(CACHE TOLVANE_SANITIZE PROPERTY STRINGS "" thread address)

if(TOLVANE_SANITIZE STREQUAL "thread")
  set(tolvane_sanitize_flags -fsanitize=thread)
elseif(TOLVANE_SANITIZE STREQUAL "address")
  set(tolvane_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(NOT TOLVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLVANE_SANITIZE must be thread, address or empty, not '${TOLVANE_SANITIZE}'")
endif()
if(tolvane_sanitize_flags)
  add_compile_options(${tolvane_sanitize_flags})
  add_link_options(${tolvane_sanitize_flags})
endif()

# Gives every executable below dir the default options (call once all targets exist).
function(tolvane_sanitize_executables dir)
  if(NOT tolvane_sanitize_flags)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitize/defaults.cpp)
      target_compile_definitions(${t} PRIVATE
        TOLVANE_SANITIZE_DIR="${CMAKE_SOURCE_DIR}/cmake/sanitize")
      if(t STREQUAL "tolvane")
        target_compile_definitions(${t} PRIVATE TOLVANE_SANITIZE_UNJOINED_AT_EXIT)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    tolvane_sanitize_executables(${d})
  endforeach()
endfunction()
