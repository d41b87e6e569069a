# 64-bit Windows (PE, x86_64) from a Debian host: the mingw-w64 compilers
# of the posix thread model (package g++-mingw-w64-x86-64-posix; GoogleTest
# needs its std::mutex). Programs are run under Wine
# (/usr/lib/wine/wine64) in the build's own prefix, which
# scripts/wine-prefix.sh creates before the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(TERV_WINE /usr/lib/wine/wine64)
set(TERV_OBJDUMP x86_64-w64-mingw32-objdump)
