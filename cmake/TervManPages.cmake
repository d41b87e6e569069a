# Manual pages: each is one Markdown source, man/NAME.SECTION.md, turned into
# roff by go-md2man at build time and installed under share/man/manSECTION.
# terv_man_page(NAME SECTION) adds one; the build fails without go-md2man
# (scripts/install-deps.sh build).
find_program(TERV_GO_MD2MAN go-md2man)
if(NOT TERV_GO_MD2MAN)
  message(FATAL_ERROR "the manual pages need go-md2man: install it (scripts/install-deps.sh)")
endif()

add_custom_target(terv_man_pages ALL)

function(terv_man_page name section)
  set(source "${PROJECT_SOURCE_DIR}/man/${name}.${section}.md")
  set(output "${PROJECT_BINARY_DIR}/man/man${section}/${name}.${section}")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man/man${section}"
    COMMAND "${TERV_GO_MD2MAN}" -in "${source}" -out "${output}"
    DEPENDS "${source}"
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(terv_man_${name}_${section} DEPENDS "${output}")
  add_dependencies(terv_man_pages terv_man_${name}_${section})
  install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
