#!/bin/sh
# Checks that the Linux layer calls the C library for the system only
# through its table of calls (src/linux/system_calls.h): no object of the
# layer but system_calls.cpp's may need a C library function outside the
# list below of those that make no system call (or one that cannot fail and
# holds nothing: the attach mutex, the once-flag, the cancellation state),
# nor the compiler's 64-bit division on i386.
# Usage: check_system_calls.sh OBJECT...
set -u
allowed='
__errno_location
__divdi3
__divmoddi4
__moddi3
__udivdi3
__udivmoddi4
__umoddi3
__cxa_finalize
__dso_handle
__stack_chk_fail
_GLOBAL_OFFSET_TABLE_
memcpy
memset
pthread_mutex_lock
pthread_mutex_unlock
pthread_once
pthread_setcancelstate
snprintf
strerror_r
__xpg_strerror_r
vsnprintf
'
fail=0 seen=0 table=0
for obj in "$@"; do
    case "$obj" in
        */system_calls.cpp.o) table=1; continue ;;
        */linux/*) ;;
        *) continue ;;  # the core, which calls the platform layer alone
    esac
    seen=$((seen + 1))
    for sym in $(nm -u "$obj" | awk '{print $NF}'); do
        case "$sym" in
            _ZN4terv*|_ZNK4terv*) continue ;;
            __asan_*|__ubsan_*|__tsan_*|__sanitizer_*) continue ;;  # a sanitizer's own
        esac
        if ! printf '%s\n' "$allowed" | grep -qx "$sym"; then
            echo "FAIL: $(basename "$obj") calls $sym outside the table of calls"
            fail=1
        fi
    done
done
[ "$table" = 1 ] || { echo "FAIL: system_calls.cpp.o is not among the objects"; fail=1; }
[ "$seen" -ge 7 ] || { echo "FAIL: only $seen objects of the layer given"; fail=1; }
[ "$fail" = 0 ] && echo "every call of the $seen objects goes through the table"
exit "$fail"
