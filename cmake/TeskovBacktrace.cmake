# Defines the imported target teskov::backtrace: GCC's libbacktrace, which GCC
# ships (header and static library) among its own runtime files, reached
# through the compiler that asks for it. The stack walker links it to turn
# call sites into file and line from the program's debug information. Both the
# build and an installed teskov package (teskovConfig.cmake) include this file,
# so a consumer links the library of the compiler it builds with, whichever
# version that is; nothing installed names one compiler's directory.
if(TARGET teskov::backtrace)
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE _teskov_backtrace OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_teskov_backtrace}" OR NOT EXISTS "${_teskov_backtrace}")
  # clang does not know GCC's private files; ask GCC directly.
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE _teskov_backtrace OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
get_filename_component(_teskov_backtrace_dir "${_teskov_backtrace}" DIRECTORY)
if(NOT IS_ABSOLUTE "${_teskov_backtrace}" OR NOT EXISTS "${_teskov_backtrace}"
   OR NOT EXISTS "${_teskov_backtrace_dir}/include/backtrace.h")
  message(FATAL_ERROR "GCC's libbacktrace (libbacktrace.a and include/backtrace.h) was not found; "
                      "on Debian it comes with the compiler's libgcc-<version>-dev package")
endif()

add_library(teskov::backtrace STATIC IMPORTED)
set_target_properties(teskov::backtrace PROPERTIES
  IMPORTED_LOCATION "${_teskov_backtrace}"
  INTERFACE_INCLUDE_DIRECTORIES "${_teskov_backtrace_dir}/include")
unset(_teskov_backtrace)
unset(_teskov_backtrace_dir)
