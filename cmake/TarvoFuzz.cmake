# tarvo_fuzz_target(NAME <name> MAX_LEN <bytes> SOURCES <files...>
#                   [PKG <pkg-config modules...>] [LIBS <-l flags...>])
# A libFuzzer target built with clang (ASan + UBSan + coverage), independent
# of the project's compiler and outside CMake's dependency scanning: any
# header of common/, server/ or report/ rebuilds it. SOURCES are relative to
# the source tree; the target's own <name>.cpp is in the calling folder.
# Registered as the test <name>, run for TARVO_FUZZ_SECONDS.
# Left out of sanitizer builds (TARVO_SANITIZE): they carry their own.
find_program(TARVO_CLANGXX NAMES clang++-14 clang++)
set(TARVO_FUZZ_SECONDS 12 CACHE STRING "Seconds each fuzz target runs in the suite")
find_package(PkgConfig REQUIRED)

file(GLOB_RECURSE _tarvo_fuzz_headers CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/common/*.h ${CMAKE_SOURCE_DIR}/server/*.h ${CMAKE_SOURCE_DIR}/report/*.h)

# Without clang the fuzz targets cannot be built: the configuration says so
# (once, and for each target it leaves out) instead of dropping them
# silently. install-deps.sh installs clang.
if(TARVO_BUILD_TESTS AND TARVO_SANITIZE STREQUAL "" AND NOT TARVO_CLANGXX)
  message(WARNING "clang++ (clang++-14 or clang++) not found: the libFuzzer targets are left out of this build "
                  "and of its tests; install clang (scripts/install-deps.sh) to build and run them")
endif()

function(tarvo_fuzz_target)
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;PKG;LIBS" ${ARGN})
  if(NOT TARVO_BUILD_TESTS OR NOT TARVO_SANITIZE STREQUAL "")
    return()
  endif()
  if(NOT TARVO_CLANGXX)
    message(STATUS "Fuzz target ${F_NAME} left out: no clang++")
    return()
  endif()
  set(_binary ${CMAKE_BINARY_DIR}/tests/${F_NAME})
  set(_sources ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.cpp)
  foreach(_unit ${F_SOURCES})
    list(APPEND _sources ${CMAKE_SOURCE_DIR}/${_unit})
  endforeach()
  set(_flags)
  if(F_PKG)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags --libs ${F_PKG}
      OUTPUT_VARIABLE _pkg OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_flags UNIX_COMMAND "${_pkg} -fPIC")
  endif()
  add_custom_command(OUTPUT ${_binary}
    COMMAND ${TARVO_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR} -DTARVO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
            -DTARVO_VERSION_MINOR=${PROJECT_VERSION_MINOR} ${_sources} ${_flags} ${F_LIBS} -o ${_binary}
    DEPENDS ${_sources} ${_tarvo_fuzz_headers}
    COMMENT "Building the fuzz target ${F_NAME}")
  add_custom_target(${F_NAME} ALL DEPENDS ${_binary})
  add_test(NAME ${F_NAME}
    COMMAND ${_binary} -max_total_time=${TARVO_FUZZ_SECONDS} -rss_limit_mb=2048 -max_len=${F_MAX_LEN}
            -print_final_stats=1)
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
