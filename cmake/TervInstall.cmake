# Installs the module with its header, the client-side loader with its header
# and (unless TERV_BUILD_PROGRAMS is OFF) the commands, all with their SONAME links, a CMake package
# (find_package(TERV) -> TERV::terv, TERV::loader) and pkg-config files.
include(CMakePackageConfigHelpers)

set(TERV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TERV")

# The CMake package names the libraries alone: a client builds against them
# with the development files, whether or not the programs are installed
# (on Debian they are another package).
set_target_properties(terv_loader PROPERTIES EXPORT_NAME loader)
install(TARGETS terv terv_loader EXPORT TERVTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
if(TERV_BUILD_PROGRAMS)
  install(TARGETS terv-exports terv-stat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
install(FILES include/TERV.h loader/include/terv_loader.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT TERVTargets NAMESPACE TERV:: DESTINATION "${TERV_CMAKE_DIR}")

configure_package_config_file(cmake/TERVConfig.cmake.in
  "${PROJECT_BINARY_DIR}/TERVConfig.cmake" INSTALL_DESTINATION "${TERV_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TERVConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/TERVConfig.cmake" "${PROJECT_BINARY_DIR}/TERVConfigVersion.cmake"
  DESTINATION "${TERV_CMAKE_DIR}")

# The pkg-config file finds the prefix from its own place, so that an
# installed tree still works when it is moved or installed with --prefix.
file(RELATIVE_PATH TERV_PC_PREFIX_FROM_PCDIR "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" TERV_PC_PREFIX_FROM_PCDIR "${TERV_PC_PREFIX_FROM_PCDIR}")
set(TERV_PC_PREFIX "\${pcfiledir}/${TERV_PC_PREFIX_FROM_PCDIR}")
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TERV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TERV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# Installed into the system's own directories, the compiler finds the header
# and the library without -I and -L: the files give the library alone.
set(TERV_PC_LIBS_DIR "-L\${libdir} ")
set(TERV_PC_CFLAGS_LINE "Cflags: -I\${includedir}")
if(TERV_LIBDIR_IS_SYSTEM AND CMAKE_INSTALL_FULL_INCLUDEDIR IN_LIST CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES)
  set(TERV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TERV_PC_LIBS_DIR "")
  set(TERV_PC_CFLAGS_LINE "")
endif()
set(TERV_PC_VERSION_terv "${PROJECT_VERSION}")
set(TERV_PC_VERSION_terv-loader "${TERV_LOADER_VERSION}")
foreach(pc IN ITEMS terv terv-loader)
  set(TERV_PC_VERSION "${TERV_PC_VERSION_${pc}}")
  configure_file(cmake/${pc}.pc.in "${PROJECT_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()
