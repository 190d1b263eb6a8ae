# quillor_test(name SOURCES ... DEPS ... [LABELS unit|integration|gui|e2e] [TIMEOUT s] [LOCK res])
# One GoogleTest executable per subsystem. gui and e2e tests share the X display and the audio
# server, so they take a resource lock and never run side by side.
function(quillor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCK" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillor_gtest quillor_test_kit)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  quillor_warnings(${name})
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_LOCK}")
  elseif(ARG_LABELS MATCHES "gui|e2e")
    list(APPEND props RESOURCE_LOCK "display")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# quillor_fuzz_test(name SOURCES ... HEADERS ... SEEDS dir [SECONDS s] [LIBS -l...])
# A libFuzzer target run for a bounded time as a unit test. libFuzzer needs clang while the main
# build uses g++, so the target is compiled by a direct clang++ command from the given sources;
# without clang the test reports itself as skipped.
find_program(QUILLOR_CLANGXX NAMES clang++-14 clang++)
function(quillor_fuzz_test name)
  cmake_parse_arguments(ARG "" "SEEDS;SECONDS" "SOURCES;HEADERS;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT QUILLOR_CLANGXX)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: clang++ with libFuzzer was not found")
    set_tests_properties(${name} PROPERTIES LABELS unit SKIP_REGULAR_EXPRESSION "skipped:")
    return()
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzzer)
  file(GLOB headers ${ARG_HEADERS})
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${QUILLOR_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -DSPDLOG_FMT_EXTERNAL -I${PROJECT_SOURCE_DIR}/src
            ${ARG_SOURCES} -lfmt ${ARG_LIBS} -o ${fuzzer}
    DEPENDS ${ARG_SOURCES} ${headers}
    COMMENT "Building the ${name} fuzzer with clang"
    VERBATIM)
  add_custom_target(${name}_fuzzer_build ALL DEPENDS ${fuzzer})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
           COMMAND ${fuzzer} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -max_len=4096
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${ARG_SEEDS})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
