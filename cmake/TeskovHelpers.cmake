# tesk_program(name SOURCES ... LIBS ...): an installable program in build/bin.
# Its sources see the project's version as TESKOV_VERSION ("2.1.0"), which
# --version prints.
#
# A program pays at every start for each shared object it maps and for each
# symbol the dynamic linker binds in it (all of them at start: the package
# build links with -z now). So a program maps the C library and, of the
# libraries it uses, only those that Debian ships and fixes on their own
# (expat): the C++ runtime is linked in (-static-libstdc++ -static-libgcc), and
# so is {fmt}, compiled from its headers into program copies of the modules
# that use it (tesk_program_library). The installed module libraries are left
# as they are: they keep linking the shared {fmt} that teskov.pc names.
# --as-needed drops a shared library that the program ends up not using.
function(tesk_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  # A sanitizer's or the fuzzer's build times no start and ships nothing: its
  # programs link the modules themselves, which saves building them twice.
  set(libs ${P_LIBS})
  if(NOT TESKOV_SANITIZE AND NOT TESKOV_FUZZ)
    set(libs "")
    foreach(lib IN LISTS P_LIBS)
      tesk_program_library(program_lib ${lib})
      list(APPEND libs ${program_lib})
    endforeach()
  endif()
  target_link_libraries(${name} PRIVATE ${libs})
  # --gc-sections leaves out the parts of the runtime that the program never uses. A
  # sanitizer build keeps the shared C++ runtime: the sanitizer replaces its allocation
  # functions there, and would not see those of a runtime linked in.
  target_link_options(${name} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  if(NOT TESKOV_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  target_compile_definitions(${name} PRIVATE TESKOV_VERSION="${PROJECT_VERSION}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESKOV_BIN_DIR})
endfunction()

# tesk_program_library(out lib): what a program links in place of `lib`, in `out`:
# fmt::fmt becomes fmt::fmt-header-only; a library of this tree that reaches
# fmt::fmt through its links becomes `<lib>_program`, a copy built from the same
# sources, include directories, definitions and options, linked with the same
# libraries taken the same way; anything else stays as it is. Each copy is made
# once and built only for the programs that link it.
function(tesk_program_library out lib)
  if(lib STREQUAL "fmt::fmt")
    set(${out} fmt::fmt-header-only PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET ${lib})
    set(${out} ${lib} PARENT_SCOPE)
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(type ${lib} TYPE)
  if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
    set(${out} ${lib} PARENT_SCOPE)
    return()
  endif()
  if(TARGET ${lib}_program)
    set(${out} ${lib}_program PARENT_SCOPE)
    return()
  endif()
  get_target_property(links ${lib} LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  get_target_property(interface_links ${lib} INTERFACE_LINK_LIBRARIES)
  set(mapped "")
  set(public "")
  set(changed FALSE)
  foreach(link IN LISTS links)
    tesk_program_library(program_link ${link})
    list(APPEND mapped ${program_link})
    if(NOT program_link STREQUAL link)
      set(changed TRUE)
    endif()
    # A link that the library hands on to its users (PUBLIC) is handed on by the copy too.
    if(interface_links AND link IN_LIST interface_links)
      list(APPEND public ${program_link})
    endif()
  endforeach()
  if(NOT changed)
    set(${out} ${lib} PARENT_SCOPE)
    return()
  endif()
  get_target_property(source_dir ${lib} SOURCE_DIR)
  get_target_property(sources ${lib} SOURCES)
  set(absolute "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}")
    list(APPEND absolute "${source}")
  endforeach()
  add_library(${lib}_program STATIC EXCLUDE_FROM_ALL ${absolute})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
                   COMPILE_FEATURES INTERFACE_COMPILE_FEATURES)
    get_target_property(value ${lib} ${property})
    if(value)
      set_property(TARGET ${lib}_program PROPERTY ${property} "${value}")
    endif()
  endforeach()
  if(public)
    list(REMOVE_ITEM mapped ${public})
  endif()
  target_link_libraries(${lib}_program PUBLIC ${public} PRIVATE ${mapped})
  set(${out} ${lib}_program PARENT_SCOPE)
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
