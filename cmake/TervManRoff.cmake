# cmake -DIN=ROFF -DOUT=PAGE -DVERSION=V -P TervManRoff.cmake
# Turns go-md2man's roff into the installed page (cmake/TervManPages.cmake):
# - the footer names the version: the source field "TERV" of .TH becomes
#   "TERV VERSION", so that no page has to be edited at a release;
# - a code span is set in bold, as man pages set literal text: go-md2man
#   writes \fB\fC...\fR, and \fC is no font that man(7) knows;
# - no .PP right after a heading, where it makes an empty paragraph;
# - a code block indented by 4 within its paragraph, not by 7, so that a
#   line of 69 characters still fits 80 columns.
# The date stays the source's own: the date the page last changed.
foreach(var IN ITEMS IN OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "TervManRoff.cmake: ${var} is not set")
  endif()
endforeach()
file(READ "${IN}" roff)
string(REGEX REPLACE "(\n\\.TH [^\n]*) \"TERV\"" "\\1 \"TERV ${VERSION}\"" roff "${roff}")
string(REPLACE "\\fB\\fC" "\\fB" roff "${roff}")
string(REGEX REPLACE "(\n\\.S[HS][^\n]*\n)\n*\\.PP\n" "\\1" roff "${roff}")
string(REPLACE "\n.RS\n\n.nf\n" "\n.RS 4\n.nf\n" roff "${roff}")
file(WRITE "${OUT}" "${roff}")
