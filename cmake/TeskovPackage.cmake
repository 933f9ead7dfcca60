# Debian packages built by CPack from the install components:
#   teskov      the programs (in TESKOV_PROGRAM_DIR, /usr/lib/teskov for a
#               package), their manual pages, the systemd unit teskov.service
#               (installed disabled) and /etc/default/teskov; Depends computed by
#               dpkg-shlibdeps from the shared libraries the programs use
#   teskov-dev  headers, static libraries, the CMake package and the
#               pkg-config file; Depends on the -dev packages its static
#               libraries need at link time
# scripts/package configures the build for them and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teskov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TESKOV_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Keep the debug information: the caller stamp of every report needs it.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME teskov)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The unit's environment file is the operator's (a conffile); the maintainer
# scripts make the service manager read and forget the unit, stop the service
# on removal and remove its enablement links on purge.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/deb/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/deb/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/deb/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each description is one text: a list of texts would reach the control file
# with its separators.
string(JOIN "\n" CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "loader, sentry and stopper with their manual pages and a systemd unit"
  "loader starts the installation's check program in the background; sentry"
  "watches a re-run of itself for crashes; stopper interrupts one process.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME teskov-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static libraries link fmt and expat, and the stack walker GCC's
# libbacktrace: the package that ships the building compiler's copy
# (libgcc-12-dev for GCC 12), asked of dpkg, so that a package built with
# another compiler depends on that compiler's.
if(TESKOV_DEBIAN)
  get_target_property(_teskov_backtrace teskov::backtrace IMPORTED_LOCATION)
  get_filename_component(_teskov_backtrace "${_teskov_backtrace}" REALPATH)
  execute_process(COMMAND dpkg-query --search "${_teskov_backtrace}"
                  OUTPUT_VARIABLE _teskov_backtrace_owner RESULT_VARIABLE _teskov_status
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  # "libgcc-12-dev:amd64: /usr/lib/gcc/x86_64-linux-gnu/12/libbacktrace.a"
  string(REGEX MATCH "^[a-z0-9][a-z0-9+.-]*" _teskov_backtrace_owner "${_teskov_backtrace_owner}")
  if(NOT _teskov_status EQUAL 0 OR NOT _teskov_backtrace_owner)
    message(FATAL_ERROR "no installed package ships ${_teskov_backtrace}, the stack walker's "
                        "library; the -dev package could not name its dependency")
  endif()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev, libexpat1-dev, ${_teskov_backtrace_owner}")
  unset(_teskov_backtrace)
  unset(_teskov_backtrace_owner)
  unset(_teskov_status)
endif()
string(JOIN "\n" CPACK_COMPONENT_DEV_DESCRIPTION
  "teskov shared modules for C++ projects"
  "Headers and static libraries of teskerror, teskconf, tesklog and teskutil,"
  "the CMake package teskov (find_package(teskov)) and the pkg-config file.")

# A package puts its programs in a directory of their own; refuse to build one
# from a tree configured for a plain installation.
set(TESKOV_PACKAGE_PROGRAM_DIR "${TESKOV_PROGRAM_DIR}")
set(TESKOV_PACKAGE_DEBIAN "${TESKOV_DEBIAN}")
configure_file(cmake/TeskovCPackOptions.cmake.in
               "${PROJECT_BINARY_DIR}/TeskovCPackOptions.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/TeskovCPackOptions.cmake")

include(CPack)
