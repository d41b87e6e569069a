# Reads a module definition file and derives from it what the native build
# needs, so that the module's name, version and exports are written down once.
#
#   terv_read_module_def(<file>)
#     sets TERV_MODULE_NAME, TERV_MODULE_VERSION (major.minor),
#     TERV_MODULE_VERSION_MAJOR, TERV_MODULE_EXPORTS (list of NAME@ORDINAL)
#   terv_write_export_files(<dir>)
#     writes <dir>/exports.map (linker version script: only the exports are
#     global), <dir>/export_note.c (the export table as an ELF note, which
#     the client loader reads to resolve ordinals) and <dir>/module.txt (the
#     same facts for checks of the built file: "module NAME", "major N",
#     then "export NAME@ORDINAL" per export)
# DATA, CODE and DESCRIPTION statements are accepted, as a module definition
# may hold them, and carry nothing into the build: src/TERV.def states only
# what the build carries out (the table is per user, never one data copy).

function(terv_read_module_def def_file)
  file(STRINGS "${def_file}" lines)
  set(name "")
  set(version "")
  set(exports "")
  set(in_exports FALSE)
  foreach(raw IN LISTS lines)
    string(REGEX REPLACE ";.*$" "" line "${raw}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^LIBRARY[ \t]+([A-Za-z0-9_]+)")
      set(name "${CMAKE_MATCH_1}")
      set(in_exports FALSE)
    elseif(line MATCHES "^VERSION[ \t]+([0-9]+)\\.([0-9]+)$")
      set(version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      set(major "${CMAKE_MATCH_1}")
      set(in_exports FALSE)
    elseif(line MATCHES "^EXPORTS$")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*@[ \t]*([0-9]+)$")
      if(CMAKE_MATCH_2 LESS 1 OR CMAKE_MATCH_2 GREATER 65535)
        message(FATAL_ERROR "${def_file}: ordinal of ${CMAKE_MATCH_1} out of range 1..65535")
      endif()
      list(APPEND exports "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
    elseif(line MATCHES "^(DATA|CODE|DESCRIPTION)([ \t]|$)")
      set(in_exports FALSE)
    else()
      message(FATAL_ERROR "${def_file}: cannot read line: ${raw}")
    endif()
  endforeach()
  if(name STREQUAL "" OR version STREQUAL "" OR exports STREQUAL "")
    message(FATAL_ERROR "${def_file}: needs LIBRARY, VERSION and at least one export")
  endif()
  set(TERV_MODULE_NAME "${name}" PARENT_SCOPE)
  set(TERV_MODULE_VERSION "${version}" PARENT_SCOPE)
  set(TERV_MODULE_VERSION_MAJOR "${major}" PARENT_SCOPE)
  set(TERV_MODULE_EXPORTS "${exports}" PARENT_SCOPE)
endfunction()

function(terv_write_export_files dir)
  set(globals "")
  set(strings "")
  set(facts "module ${TERV_MODULE_NAME}\nmajor ${TERV_MODULE_VERSION_MAJOR}\n")
  foreach(export IN LISTS TERV_MODULE_EXPORTS)
    string(REGEX REPLACE "@.*$" "" symbol "${export}")
    string(APPEND globals " ${symbol};")
    string(APPEND strings "    \".asciz \\\"${export}\\\"\\n\"\n")
    string(APPEND facts "export ${export}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${dir}/module.txt" CONTENT "${facts}")
  file(CONFIGURE OUTPUT "${dir}/exports.map" CONTENT
"/* Generated from the module definition file; do not edit. */
{ global:${globals} local: *; };
" @ONLY)
  file(CONFIGURE OUTPUT "${dir}/export_note.c" CONTENT
"/* Generated from the module definition file; do not edit.
 * The module's export table as an ELF note (format: export_note.h). */
#include \"export_note.h\"

#if defined(__ELF__)
__asm__(
    \".pushsection .note.terv.exports,\\\"a\\\",@note\\n\"
    \".balign 4\\n\"
    \".long 2f - 1f\\n\"
    \".long 4f - 3f\\n\"
    \".long \" TERV_STR(TERV_EXPORT_NOTE_TYPE) \"\\n\"
    \"1: .asciz \\\"\" TERV_EXPORT_NOTE_OWNER \"\\\"\\n\"
    \"2: .balign 4\\n\"
    \"3: .asciz \\\"@TERV_MODULE_NAME@\\\"\\n\"
${strings}    \".byte 0\\n\"
    \"4: .balign 4\\n\"
    \".popsection\\n\");
#endif
" @ONLY)
endfunction()
