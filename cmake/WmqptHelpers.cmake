# Helpers shared by every folder.

# wmqpt_library(NAME SOURCES ... [DEPS ...]) - one static library per folder.
# Headers are included as "folder/Unit.h" from the repository root.
function(wmqpt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# wmqpt_executable(NAME SOURCES ... [DEPS ...] [DESCRIPTION text]) - a program
# carrying the version record in its own ELF section.
function(wmqpt_executable name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  wmqpt_add_version_record(${name} "${ARG_DESCRIPTION}")
  if(ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# wmqpt_test(NAME SOURCES ... DEPS ... LABELS ...) - a GoogleTest program whose
# cases are registered with CTest one by one (discovered when ctest runs).
function(wmqpt_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  wmqpt_add_version_record(${name} "test program")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "WMQPT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  _wmqpt_label_program(${name} ${ARG_LABELS})
endfunction()

# Remembers which test programs carry a label, for wmqpt_label_targets().
function(_wmqpt_label_program name)
  foreach(label IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY WMQPT_LABEL_PROGRAMS_${label} ${name})
    set_property(GLOBAL APPEND PROPERTY WMQPT_LABELS ${label})
  endforeach()
endfunction()

# The tests added with add_test in Dir and below, into Out.
function(_wmqpt_plain_tests dir out)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _wmqpt_plain_tests(${sub} more)
    list(APPEND tests ${more})
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# wmqpt_label_targets() - one target tests-LABEL per test label that builds
# the test programs of that label (and what they depend on), so that a run
# of one label builds no more than it runs: `cmake --build build --target tests-net`.
# A test added with add_test of its own (a script, say) may need any part of
# the build, and its labels cannot be read from here: with one present there
# are no such targets and a run of any label builds everything. Called last,
# when every test exists.
function(wmqpt_label_targets)
  get_property(known GLOBAL PROPERTY WMQPT_LABELLED_TESTS)
  _wmqpt_plain_tests(${PROJECT_SOURCE_DIR} tests)
  foreach(test IN LISTS tests)
    if(NOT test IN_LIST known)
      message(STATUS "The test ${test} may need the whole build: no tests-LABEL targets")
      return()
    endif()
  endforeach()
  get_property(labels GLOBAL PROPERTY WMQPT_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY WMQPT_LABEL_PROGRAMS_${label})
    add_custom_target(tests-${label})
    add_dependencies(tests-${label} ${programs})
  endforeach()
endfunction()

# wmqpt_fuzzer(NAME SOURCES ... DEPS ...) - a libFuzzer target when WMQPT_FUZZ
# is on; otherwise the same entry point linked with a small driver that
# replays the committed corpus fuzz/corpus/NAME as a unit test, so every seed
# and every input that once crashed runs in every test run.
function(wmqpt_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(WMQPT_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  elseif(WMQPT_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit" TIMEOUT 300)
    _wmqpt_label_program(${name} unit)
    set_property(GLOBAL APPEND PROPERTY WMQPT_LABELLED_TESTS fuzz_replay.${name})
  endif()
endfunction()
