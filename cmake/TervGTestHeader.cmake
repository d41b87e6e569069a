# terv_share_gtest_header(<donor> <dir>): GoogleTest's header compiled once,
# as <donor>'s precompiled header, and reused by every test program of
# <dir> and the directories below it that links GoogleTest. Parsing the
# header was a good part of every test file's compile. The reusing programs
# are built with <donor>'s flags (terv_test_code, the build's sanitizers);
# GCC says so when one is not (-Winvalid-pch, an error with -Werror), clang
# refuses the header.
function(terv_share_gtest_header donor dir)
  target_precompile_headers(${donor} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  _terv_reuse_gtest_header(${donor} "${dir}")
endfunction()

function(_terv_reuse_gtest_header donor dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libraries ${t} LINK_LIBRARIES)
    if(NOT t STREQUAL donor AND type STREQUAL "EXECUTABLE" AND libraries MATCHES "GTest::|terv_test_main")
      target_precompile_headers(${t} REUSE_FROM ${donor})
      # The header is C++ alone: a C file of the program compiles without.
      # So does a file of the project's own compiled into the program (as
      # the loader's readers are into their tests), which never includes
      # it, and which the static analysis reads as the compile database
      # says, without the precompiled header built.
      get_target_property(sources ${t} SOURCES)
      foreach(source IN LISTS sources)
        string(FIND "${source}" "${PROJECT_SOURCE_DIR}/tests/" in_tests)
        if(source MATCHES "\\.c$" OR (IS_ABSOLUTE "${source}" AND NOT in_tests EQUAL 0))
          set_property(SOURCE "${source}" TARGET_DIRECTORY ${t} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _terv_reuse_gtest_header(${donor} "${sub}")
  endforeach()
endfunction()
