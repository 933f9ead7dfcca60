# What `cmake --install` puts where. Two components:
#   runtime  the three programs and their manual pages (and, with
#            TESKOV_DEBIAN, the systemd unit and /etc/default/teskov)
#   dev      the shared modules' headers and static libraries, the CMake
#            package `teskov` (targets teskov::teskerror, teskov::teskconf,
#            teskov::tesklog, teskov::teskutil, ...) and the pkg-config file
# Headers keep their root-relative names under <includedir>/teskov and the
# libraries live in <libdir>/teskov, so that no generic name (libsysio.a,
# io.h) lands in a shared directory. Nothing is stripped: the caller stamp of
# every error report reads file and line from the program's debug information.
include(CMakePackageConfigHelpers)

set(TESKOV_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/teskov")
set(TESKOV_LIB_DIR "${CMAKE_INSTALL_LIBDIR}/teskov")
set(TESKOV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/teskov")
set(TESKOV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS loader sentry stopper
        RUNTIME DESTINATION "${TESKOV_PROGRAM_DIR}" COMPONENT runtime)

# What only the Debian packages ship (TESKOV_DEBIAN, set by scripts/package):
#   - the systemd unit, which runs the installed loader by its absolute path with
#     the environment of /etc/default/teskov (a commented example, which the
#     operator edits); both sit where the system looks for them;
#   - the example configuration, in /usr/share/doc/teskov/examples;
#   - for each package: the copyright file, the changelog and the lintian
#     overrides, each override with the choice that it follows from.
if(TESKOV_DEBIAN)
  if(IS_ABSOLUTE "${TESKOV_PROGRAM_DIR}")
    set(TESKOV_SERVICE_LOADER "${TESKOV_PROGRAM_DIR}/loader")
  else()
    set(TESKOV_SERVICE_LOADER "${CMAKE_INSTALL_PREFIX}/${TESKOV_PROGRAM_DIR}/loader")
  endif()
  configure_file(packaging/teskov.service.in "${PROJECT_BINARY_DIR}/teskov.service" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/teskov.service"
          DESTINATION /lib/systemd/system COMPONENT runtime)
  install(FILES packaging/default-teskov DESTINATION /etc/default RENAME teskov
          COMPONENT runtime)
  # The example configuration that the pages speak of: the demo home's.
  install(FILES demo/home/config/teskov.xml
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/teskov/examples" COMPONENT runtime)

  configure_file(packaging/changelog.in "${PROJECT_BINARY_DIR}/changelog" @ONLY)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/changelog.gz"
    COMMAND gzip -9 -n -c "${PROJECT_BINARY_DIR}/changelog" > "${PROJECT_BINARY_DIR}/changelog.gz"
    DEPENDS "${PROJECT_BINARY_DIR}/changelog" VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/changelog.gz")
  foreach(package IN ITEMS teskov teskov-dev)
    set(component dev)
    if(package STREQUAL "teskov")
      set(component runtime)
    endif()
    install(FILES packaging/copyright "${PROJECT_BINARY_DIR}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
    install(FILES packaging/lintian/${package}
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT ${component})
  endforeach()
endif()

# The shared modules and the layers they are built on, in link order. Each
# module declares the headers it installs beside its sources (its HEADERS file
# set): its public interface, and under an internal/ directory, in a namespace
# whose name ends in "internal", what that interface must include but a
# consumer must not use.
set(TESKOV_EXPORTED_LIBRARIES tesklog teskutil teskutil_util teskconf teskerror stackwalk sysio)
install(TARGETS ${TESKOV_EXPORTED_LIBRARIES} EXPORT teskovTargets
        ARCHIVE DESTINATION "${TESKOV_LIB_DIR}" COMPONENT dev
        FILE_SET HEADERS DESTINATION "${TESKOV_INCLUDE_DIR}" COMPONENT dev)

# An installed header that includes one of this tree's headers which is not
# installed would break every consumer: such a header fails the configuration.
set(installed_headers)
foreach(lib IN LISTS TESKOV_EXPORTED_LIBRARIES)
  get_target_property(headers ${lib} HEADER_SET)
  if(headers)
    foreach(header IN LISTS headers)
      file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${header}")
      list(APPEND installed_headers "${name}")
    endforeach()
  endif()
endforeach()
if(NOT installed_headers)
  message(FATAL_ERROR "no module declares a header to install")
endif()
foreach(name IN LISTS installed_headers)
  file(STRINGS "${PROJECT_SOURCE_DIR}/${name}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT included IN_LIST installed_headers)
      message(FATAL_ERROR "${name} is installed, and includes ${included}, which is not")
    endif()
  endforeach()
endforeach()

install(EXPORT teskovTargets NAMESPACE teskov:: FILE teskovTargets.cmake
        DESTINATION "${TESKOV_CMAKE_DIR}" COMPONENT dev)
configure_package_config_file(cmake/teskovConfig.cmake.in
  "${PROJECT_BINARY_DIR}/teskovConfig.cmake"
  INSTALL_DESTINATION "${TESKOV_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/teskovConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/teskovConfig.cmake"
              "${PROJECT_BINARY_DIR}/teskovConfigVersion.cmake"
              "${PROJECT_SOURCE_DIR}/cmake/TeskovBacktrace.cmake"
        DESTINATION "${TESKOV_CMAKE_DIR}" COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so the same file
# serves the Debian package (/usr) and any `cmake --install --prefix`. The
# stack walker's library is named, not given by path: -lbacktrace is found in
# the directory of the compiler that links (GCC's, which clang uses too), so
# the file keeps working when the compiler is upgraded.
set(TESKOV_PC_LIBS "")
foreach(lib IN LISTS TESKOV_EXPORTED_LIBRARIES)
  string(APPEND TESKOV_PC_LIBS " -l${lib}")
endforeach()
file(RELATIVE_PATH TESKOV_PC_PREFIX_FROM_PCDIR "/root/${TESKOV_PKGCONFIG_DIR}" "/root")
string(REGEX REPLACE "/$" "" TESKOV_PC_PREFIX_FROM_PCDIR "${TESKOV_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/teskov.pc.in "${PROJECT_BINARY_DIR}/teskov.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/teskov.pc" DESTINATION "${TESKOV_PKGCONFIG_DIR}" COMPONENT dev)
