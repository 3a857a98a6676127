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

# quorvane_gtest(name SOURCES... LIBS...): one GoogleTest binary whose cases CTest lists. Its
# cases carry the label "unit" beside the code they test, "e2e" under tests/ (the built
# programs against real peers), so that `ctest -L unit` runs the fast ones alone.
function(quorvane_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  quorvane_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" _under_tests)
  if(_under_tests EQUAL 0)
    set(_label e2e)
  else()
    set(_label unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${_label} ${ARG_PROPERTIES})
endfunction()

if(QUORVANE_FUZZ)
  # Coverage instrumentation for everything a fuzzer links; the fuzzer binaries add the
  # libFuzzer driver themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quorvane_static_cxx_runtime(target): the server starts the helper programs once per question,
# so start-up time counts; linking the C++ runtime statically spares the dynamic loader
# libstdc++, libm and libgcc_s and their relocations. Not in sanitizer builds, whose runtime
# must interpose the C++ allocation functions.
function(quorvane_static_cxx_runtime target)
  if(NOT QUORVANE_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# quorvane_cups_dir(VAR OPTION FALLBACK DOC): a cache path VAR, by default what
# `cups-config OPTION` prints (FALLBACK when cups-config is missing or prints nothing).
function(quorvane_cups_dir var option fallback doc)
  if(DEFINED ${var})
    return()
  endif()
  execute_process(COMMAND cups-config ${option}
                  OUTPUT_VARIABLE _dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0 OR _dir STREQUAL "")
    set(_dir "${fallback}")
  endif()
  set(${var} "${_dir}" CACHE PATH "${doc}")
endfunction()

# quorvane_fuzz_targets(LIBRARY SOURCES...): each source, <Name>_fuzz.cpp in the calling
# folder, defines LLVMFuzzerTestOneInput against LIBRARY. The target's name is <Name> in lower
# case (what scripts/fuzz.sh takes). Under BUILD_TESTING it is linked to the replay main and run
# as a test over corpus/<name>/; with QUORVANE_FUZZ (clang++) it also becomes a libFuzzer
# binary, <name>_fuzzer.
function(quorvane_fuzz_targets library)
  if(NOT ARGN)
    message(FATAL_ERROR "quorvane_fuzz_targets(${library}): no fuzz target sources given")
  endif()
  foreach(source ${ARGN})
    set(src "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    get_filename_component(name "${src}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name "${name}")
    string(TOLOWER "${name}" name)

    if(BUILD_TESTING)
      add_executable(${name}_replay ${src} ${PROJECT_SOURCE_DIR}/xmlrpc/fuzz/FuzzReplayMain.cpp)
      target_link_libraries(${name}_replay PRIVATE ${library})
      quorvane_warnings(${name}_replay)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${name}_replay "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS unit)
    endif()

    if(QUORVANE_FUZZ)
      if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QUORVANE_FUZZ needs clang++ (CXX=clang++)")
      endif()
      add_executable(${name}_fuzzer ${src})
      target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
      target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name}_fuzzer PRIVATE ${library})
    endif()
  endforeach()
endfunction()
