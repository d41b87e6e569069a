# Running the Windows build's programs under Wine, in a prefix of the
# build's own (build/<preset>/wineprefix) so that its Local\ namespace, and
# with it the user's table, is shared only by this build's tests. The prefix
# and its server are set up once before the tests (scripts/wine-prefix.sh,
# the ctest fixture wine_prefix): programs started in parallel on a missing
# prefix fail and leave it half built, and a server that holds a test's
# standard error makes every test wait for it. TMPDIR is kept fixed, as
# another one would start a second server.
if(NOT TERV_WINE)
  message(FATAL_ERROR "TERV_WINE (the Wine loader) is set by the toolchain file")
endif()
set(TERV_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(TERV_WINE_ENV
  "WINEPREFIX=${TERV_WINE_PREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=" "TMPDIR=/tmp")
set(CMAKE_CROSSCOMPILING_EMULATOR env ${TERV_WINE_ENV} "${TERV_WINE}")
# Programs and the DLL side by side: Wine finds TERV.DLL beside the program.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
