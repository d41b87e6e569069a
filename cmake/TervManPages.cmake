# Manual pages: each is one Markdown source, man/NAME.SECTION.md, turned into
# roff by go-md2man at build time (then cmake/TervManRoff.cmake: the version
# in the footer, literal text in bold) and installed under
# share/man/manSECTION. terv_man_page(NAME SECTION) adds one; the build fails
# without go-md2man (scripts/install-deps.sh build).
#
# Writing a page: "% NAME SECTION "YYYY-MM-DD" "TERV" "MANUAL"" on its first
# line (the date the page last changed); "#" for a section (.SH), "###" for a
# sub-topic (.SS); **bold** for what is typed as it stands, *italic* for what
# the reader replaces. The test man_pages_lint runs mandoc -T lint on every
# page built.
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
    COMMAND "${TERV_GO_MD2MAN}" -in "${source}" -out "${output}.md2man"
    COMMAND "${CMAKE_COMMAND}" -DIN=${output}.md2man -DOUT=${output}
            -DVERSION=${PROJECT_VERSION} -P "${PROJECT_SOURCE_DIR}/cmake/TervManRoff.cmake"
    DEPENDS "${source}" "${PROJECT_SOURCE_DIR}/cmake/TervManRoff.cmake"
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(terv_man_${name}_${section} DEPENDS "${output}")
  add_dependencies(terv_man_pages terv_man_${name}_${section})
  install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  set_property(GLOBAL APPEND PROPERTY TERV_MAN_PAGES "${output}")
endfunction()

# Every page of the build, teller(1) included, passes mandoc's checks at
# warning level (its -T lint) and reads at 80 columns (man/check_pages.sh;
# mandoc and man-db are in scripts/install-deps.sh test).
function(terv_man_pages_lint)
  get_property(pages GLOBAL PROPERTY TERV_MAN_PAGES)
  if(NOT BUILD_TESTING OR NOT pages)
    return()
  endif()
  add_test(NAME man_pages_lint COMMAND sh "${PROJECT_SOURCE_DIR}/man/check_pages.sh" ${pages})
  set_tests_properties(man_pages_lint PROPERTIES TIMEOUT 30)
endfunction()
# Run once every page is known: at the end of the top directory.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL terv_man_pages_lint)
