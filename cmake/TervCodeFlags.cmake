# Compiler flags of the project's own code, written down once. Every target
# of ours links one of these INTERFACE targets; third-party code (GoogleTest)
# links none of them but terv_test_build, and is built with its own flags.
#
#   terv_warnings   warnings for all our C and C++ code; errors unless
#                   TERV_WERROR is OFF
#   terv_lean_cxx   adds what the libraries need to depend on libc alone:
#                   no exceptions, no RTTI, no thread-safe static guards
#   terv_test_code  terv_warnings and terv_test_build: the test programs'
#                   own code
#   terv_test_build C++ built for debugging in every build type (GCC -Og,
#                   clang -O0, with the build type's -g): the tests and
#                   GoogleTest built from source, most of what a build
#                   compiles, twice as fast so. What they test (the
#                   libraries, the programs, the core's objects that tests
#                   link) keeps the build type's flags; a source of the
#                   project compiled into a test program itself (the
#                   loader's readers in their unit tests) is built as the
#                   program is.
#
# Sanitizers (TERV_SANITIZE, a list such as "address;undefined" or "thread")
# apply to everything built, GoogleTest included: a sanitizer sees a race or
# a bad access only where the code that makes it is instrumented.

option(TERV_WERROR "Treat warnings in the project's own code as errors" ON)
set(TERV_SANITIZE "" CACHE STRING "Sanitizers for the whole build, e.g. address;undefined or thread")
option(TERV_LTO "Link the module with link-time optimization in optimized builds" ON)

add_library(terv_warnings INTERFACE)
target_compile_options(terv_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wshadow
  $<$<BOOL:${TERV_WERROR}>:-Werror>
  # GCC 12 at -O3 reports std::string's own operator+ (a C string plus a
  # string) as an overlapping copy (-Wrestrict), a false positive of that
  # release that broke the Release build of correct code.
  "$<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>")

add_library(terv_test_build INTERFACE)
# After the build type's -O, so these win.
target_compile_options(terv_test_build INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Og> $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-O0>)
add_library(terv_test_code INTERFACE)
target_link_libraries(terv_test_code INTERFACE terv_warnings terv_test_build)

add_library(terv_lean_cxx INTERFACE)
target_link_libraries(terv_lean_cxx INTERFACE terv_warnings)
target_compile_options(terv_lean_cxx INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

if(TERV_SANITIZE)
  list(JOIN TERV_SANITIZE "," terv_sanitizers)
  # Also for clients built outside this build against its files (tests).
  set(TERV_SANITIZE_FLAGS "-fsanitize=${terv_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all")
  if("undefined" IN_LIST TERV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang's check of calls through function pointers lives in UBSan's C++
    # runtime, which a C program that loads the (C++) module does not link.
    string(APPEND TERV_SANITIZE_FLAGS " -fno-sanitize=function")
  endif()
  separate_arguments(terv_sanitize_list UNIX_COMMAND "${TERV_SANITIZE_FLAGS}")
  add_compile_options(${terv_sanitize_list})
  add_link_options(-fsanitize=${terv_sanitizers})
  # Sanitizer runtimes are linked into executables only: a shared library
  # built with a sanitizer has undefined references by design.
  set(TERV_NO_UNDEFINED_LINK_OPTION "")
else()
  set(TERV_SANITIZE_FLAGS "")
  set(TERV_NO_UNDEFINED_LINK_OPTION "LINKER:-z,defs")
endif()

# terv_enable_lto(<target>...): link-time optimization in optimized builds
# (and in build type None, which a distribution's flags optimize).
# Only for targets that are linked into a final binary themselves (shared
# libraries, executables): the objects of an OBJECT library compiled so are
# compiler IR that only an LTO link can read.
function(terv_enable_lto)
  if(NOT TERV_LTO)
    return()
  endif()
  include(CheckIPOSupported)
  check_ipo_supported(RESULT ok OUTPUT why LANGUAGES C CXX)
  if(NOT ok)
    message(STATUS "LTO not available: ${why}")
    return()
  endif()
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
    set_property(TARGET ${t} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
    # None: a distribution's build, whose own flags give the optimization.
    set_property(TARGET ${t} PROPERTY INTERPROCEDURAL_OPTIMIZATION_NONE ON)
  endforeach()
endfunction()
