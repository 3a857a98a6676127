# Project-wide compile settings, applied per target rather than globally.

set(QUORVANE_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(QUORVANE_SANITIZE)
  # Applied to every target, test helpers and test-only modules included, so that one
  # runtime is loaded into each process.
  add_compile_options(${QUORVANE_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  # Programs run under LD_PRELOAD wrappers need the sanitizer runtime loaded first.
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE QUORVANE_ASAN_RUNTIME
    OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(QUORVANE_ASAN_RUNTIME "")
endif()

# quorvane_warnings(target): the warning set every project target is built with.
function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorvane_gtest(name SOURCES... LIBS...): one GoogleTest binary whose cases CTest lists.
function(quorvane_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  quorvane_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

if(QUORVANE_FUZZ)
  # Coverage instrumentation for everything a fuzzer links; the fuzzer binaries add the
  # libFuzzer driver themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
