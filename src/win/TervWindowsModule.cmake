# TERV.DLL: the same core and the same module definition file as the Linux
# module, with the Windows layer (src/win) below the seam.
#
# The .def goes to the linker as it is: LIBRARY names the DLL, EXPORTS gives
# ATM at ordinal 1, undecorated, on both arches. Its VERSION is carried out
# by the build as the image version (GNU ld sets it from the .def on i686
# only). Nothing
# runs at load: no entry point (AddressOfEntryPoint 0), no C runtime, no
# start files; the DLL imports KERNEL32 and ADVAPI32 (the user's SID and
# the objects' security descriptors) alone. Without a C runtime the few C
# functions the code calls are src/win/freestanding.cpp's, and there are no
# static constructors, thread-safe statics, exceptions or RTTI
# (terv_lean_cxx). The load configuration directory (win/load_config.cpp)
# is pointed at after the link (win/pe_load_config.py), before any strip.

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# The module, as `target`, from the layer's sources and `extra` ones.
function(terv_windows_module target extra)
  add_library(${target} SHARED
    ${terv_core_sources}
    win/attach_hooks.cpp
    win/clock.cpp
    win/freestanding.cpp
    win/load_config.cpp
    win/owners.cpp
    win/system_calls.cpp
    win/table_object.cpp
    win/user_objects.cpp
    win/wait.cpp
    win/warning.cpp
    ${extra}
    "${CMAKE_CURRENT_SOURCE_DIR}/TERV.def")
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")
  # No handler interrupts a thread on Windows (compiler.h); the object's names
  # start with the module's name.
  target_compile_definitions(${target} PRIVATE TERV_BUILDING TERV_INTERRUPTING_HANDLERS=0
    TERV_TABLE_NAME="${TERV_MODULE_NAME}" _WIN32_WINNT=0x0601
    __USE_MINGW_ANSI_STDIO=0)
  target_link_libraries(${target} PRIVATE terv_lean_cxx)
  # The C functions of freestanding.cpp must not be compiled into calls to themselves.
  set_source_files_properties(win/freestanding.cpp PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${TERV_MODULE_NAME}"
    # MajorImageVersion and MinorImageVersion (--major/minor-image-version).
    VERSION "${TERV_MODULE_VERSION}"
    PREFIX ""
    SUFFIX ".DLL"
    LINKER_LANGUAGE C
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE
    -nostdlib -nostartfiles "LINKER:-e,0")
  target_link_libraries(${target} PRIVATE kernel32 advapi32 gcc)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/win/pe_load_config.py" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()

terv_windows_module(terv "")
add_library(TERV::terv ALIAS terv)

# The DLL is kept stripped, as it ships: its DWARF and symbol table go to
# TERV.DLL.debug beside it, which the DLL names in its .gnu_debuglink
# section (with a checksum) for debuggers to find.
add_custom_command(TARGET terv POST_BUILD
  COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE_NAME:terv>" "$<TARGET_FILE_NAME:terv>.debug"
  COMMAND "${CMAKE_OBJCOPY}" --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:terv>.debug
          "$<TARGET_FILE_NAME:terv>"
  WORKING_DIRECTORY "$<TARGET_FILE_DIR:terv>"
  VERBATIM)

# The fault build: the same DLL whose system calls fail as a test's plan
# says (win/fault_plan.cpp), in a directory of its own (faults/, beside
# the client that loads it by name). Tests only; never installed.
terv_windows_module(terv_faults win/fault_plan.cpp)
target_compile_definitions(terv_faults PRIVATE TERV_FAULTS=1)
set_target_properties(terv_faults PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/faults"
  ARCHIVE_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/faults")

