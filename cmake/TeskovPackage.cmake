# Debian packages built by CPack from the install components:
#   teskov      the programs (in TESKOV_PROGRAM_DIR, /opt/teskov/bin for a
#               package) and their manual pages; Depends computed by
#               dpkg-shlibdeps from the shared libraries the programs use
#   teskov-dev  headers, static libraries, the CMake package and the
#               pkg-config file; Depends on the -dev packages its static
#               libraries need at link time
# scripts/package configures the build for them and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teskov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "teskov maintainers <teskov@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Keep the debug information: the caller stamp of every report needs it.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME teskov)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "loader, sentry and stopper with their manual pages\n"
    "loader starts the installation's check program in the background; sentry\n"
    "watches a re-run of itself for crashes; stopper interrupts one process.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME teskov-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static libraries link fmt and expat, and the stack walker GCC's
# libbacktrace (shipped with libgcc-12-dev).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev, libexpat1-dev, libgcc-12-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "teskov shared modules for C++ projects\n"
    "Headers and static libraries of teskerror, teskconf, tesklog and teskutil,\n"
    "the CMake package teskov (find_package(teskov)) and the pkg-config file.")

# A package puts its programs in a directory of their own; refuse to build one
# from a tree configured for a plain installation.
set(TESKOV_PACKAGE_PROGRAM_DIR "${TESKOV_PROGRAM_DIR}")
configure_file(cmake/TeskovCPackOptions.cmake.in
               "${PROJECT_BINARY_DIR}/TeskovCPackOptions.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/TeskovCPackOptions.cmake")

include(CPack)
