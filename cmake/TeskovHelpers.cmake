# tesk_program(name SOURCES ... LIBS ...): an installable program in build/bin.
# Its sources see the project's version as TESKOV_VERSION ("2.0.0"), which
# --version prints.
function(tesk_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_definitions(${name} PRIVATE TESKOV_VERSION="${PROJECT_VERSION}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESKOV_BIN_DIR})
endfunction()

# tesk_discover_tests(target [TEST_PREFIX p] [LABELS ...]): registers each case
# of a GoogleTest binary with CTest, named as GoogleTest names it (a table case
# is Suite/Test/CaseName, without the bytes of its parameter).
function(tesk_discover_tests target)
  cmake_parse_arguments(D "" "TEST_PREFIX" "LABELS" ${ARGN})
  gtest_discover_tests(${target}
    TEST_PREFIX "${D_TEST_PREFIX}"
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${D_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tesk_gtest(name SOURCES ... LIBS ... [TEST_PREFIX p] [LABELS ...]): a
# GoogleTest binary whose cases are registered with CTest one by one, each name
# after the prefix p when one is given.
function(tesk_gtest name)
  cmake_parse_arguments(T "" "TEST_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The bound on stack frames is for what runs under a small stack limit, the
  # programs: a test's table of cases, built unoptimised, may hold more.
  target_compile_options(${name} PRIVATE -Wno-frame-larger-than)
  tesk_discover_tests(${name} TEST_PREFIX "${T_TEST_PREFIX}" LABELS ${T_LABELS})
endfunction()

# tesk_includes(target): the one include convention of the tree. Headers are
# named from the source root ("tesklog/tesklog.h"); an installed package keeps
# the same names under <includedir>/teskov. The headers need C++20, so every
# user of the target compiles with it.
function(tesk_includes target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/teskov>)
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
