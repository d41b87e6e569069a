# terv_program_finds_lib(<target>): the installed program <target> finds our
# libraries relative to itself. The build tree puts programs and libraries
# where an install puts them (bin/ and lib/ of the build directory), so the
# one RUNPATH serves both and CMake need not rewrite it at install: a
# rewritten RUNPATH is padded with empty entries, which the dynamic linker
# reads as the current directory.
#
# Installed into one of the system's own library directories (a
# distribution's build: /usr with lib/<multiarch>), the dynamic linker finds
# the libraries there without any RUNPATH, and the installed programs carry
# none; in the build tree they use the build's own absolute RUNPATH, which
# the install removes.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH TERV_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
endif()
set(TERV_LIBDIR_IS_SYSTEM OFF)
foreach(dir IN LISTS CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  if(dir STREQUAL CMAKE_INSTALL_FULL_LIBDIR)
    set(TERV_LIBDIR_IS_SYSTEM ON)
  endif()
endforeach()

function(terv_program_finds_lib target)
  if(TERV_LIBDIR_IS_SYSTEM)
    terv_program_in_bin(${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "" BUILD_WITH_INSTALL_RPATH OFF)
  elseif(DEFINED TERV_BIN_TO_LIB)
    terv_program_in_bin(${target})
    set_target_properties(${target} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${TERV_BIN_TO_LIB}"
      BUILD_WITH_INSTALL_RPATH ON)
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}"
      BUILD_WITH_INSTALL_RPATH OFF)
  endif()
endfunction()

# terv_program_in_bin(<target>): a program of ours in the build tree's bin/,
# where an install puts it.
function(terv_program_in_bin target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")
endfunction()

# terv_library_beside_programs(<target>): a shared library of ours that
# programs find through terv_program_finds_lib.
function(terv_library_beside_programs target)
  if(DEFINED TERV_BIN_TO_LIB)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")
  endif()
endfunction()
