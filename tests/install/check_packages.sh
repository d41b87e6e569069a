#!/bin/sh
# Checks the Debian packages that scripts/package.sh built, without installing
# anything into the system:
#   - lintian reports no error and no warning;
#   - each package holds what it should and nothing else, and libterv1
#     depends on libc alone;
#   - the symbols file lists exactly the exports of src/TERV.def and the
#     calls of terv_loader.h (the build compared it with the libraries);
#   - every loader call has a manual page, and is named by terv_load_module(3);
#   - unpacked with dpkg -x into a scratch root, the module keeps its shape
#     (check_module_shape.sh), the programs run and C clients build and run
#     against the root through find_package(TERV) and pkg-config
#     (check_install.sh, with a table of its own).
# Usage: check_packages.sh [--library-only] PACKAGE_DIR WORK_DIR PRIVATE_SHM_RUN C_COMPILER [C_FLAGS]
#   --library-only: packages without terv-tools (scripts/package.sh --i386);
#   lintian, the files, dependencies and symbols of libterv1 and libterv-dev
#   and the module's shape are checked, and the C clients are built through
#   pkg-config alone (C_FLAGS: -m32 for i386) and run.
set -eu
library_only=0
[ "$1" = --library-only ] && { library_only=1; shift; }
pkgs=$(cd "$1" && pwd) work=$2 private_shm_run=$3 cc=$4 cflags=${5:-}
mkdir -p "$work" && work=$(cd "$work" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }

deb() {
    set -- "$pkgs/$1"_*.deb
    [ -f "$1" ] || { echo "FAIL: no $1" >&2; exit 1; }
    echo "$1"
}
lib1=$(deb libterv1) dev=$(deb libterv-dev) tools=""
[ $library_only = 1 ] || tools=$(deb terv-tools)
arch=$(dpkg-deb -f "$lib1" Architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
lib="usr/lib/$triplet"

# The commands' manual pages, one per program of terv-tools.
man1=""
for prog in teller terv-exports terv-stat; do
    man1="$man1 usr/share/man/man1/$prog.1.gz"
done

if tags=$(lintian --fail-on error,warning "$pkgs"/*.changes 2>&1); then :; else
    bad "lintian"
fi
echo "$tags" | grep -v -e '^running with root privileges' -e '^$' || true

# files_are DEB REQUIRED... -- ALLOWED_PATTERN...: every required file is in
# DEB, and every file or link of DEB is required or matches a pattern.
files_are() {
    package=$1
    shift
    listing=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}')
    required=""
    while [ "$1" != -- ]; do required="$required $1"; shift; done
    shift
    for f in $required; do
        echo "$listing" | grep -qx "$f" || bad "$(basename "$package") lacks $f"
    done
    for f in $listing; do
        ok=0
        for want in $required; do [ "$f" = "$want" ] && ok=1; done
        for pattern in "$@"; do
            # shellcheck disable=SC2254
            case $f in $pattern) ok=1 ;; esac
        done
        [ $ok = 1 ] || bad "$(basename "$package") holds $f, which belongs in no package of its kind"
    done
}

loader_calls=$(sed -n 's/^TERV_LOADER_API .*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p' "$top/loader/include/terv_loader.h")
[ -n "$loader_calls" ] || bad "no calls found in terv_loader.h"
man3=""
for call in $loader_calls; do man3="$man3 usr/share/man/man3/$call.3.gz"; done

files_are "$lib1" "$lib/libterv.so.1" "$lib/libtervloader.so.1" \
    usr/share/doc/libterv1/copyright usr/share/doc/libterv1/changelog.gz -- \
    "$lib/libterv.so.1.*" "$lib/libtervloader.so.1.*"
# shellcheck disable=SC2086
files_are "$dev" usr/include/TERV.h usr/include/terv_loader.h \
    "$lib/libterv.so" "$lib/libtervloader.so" \
    "$lib/pkgconfig/terv.pc" "$lib/pkgconfig/terv-loader.pc" \
    "$lib/cmake/TERV/TERVConfig.cmake" "$lib/cmake/TERV/TERVConfigVersion.cmake" \
    "$lib/cmake/TERV/TERVTargets.cmake" usr/share/man/man3/ATM.3.gz $man3 \
    usr/share/doc/libterv-dev/copyright usr/share/doc/libterv-dev/changelog.gz -- \
    "$lib/cmake/TERV/TERVTargets-*.cmake"
# shellcheck disable=SC2086
[ -z "$tools" ] || files_are "$tools" usr/bin/teller usr/bin/terv-exports usr/bin/terv-stat \
    usr/share/man/man7/TERV.7.gz $man1 \
    usr/share/doc/terv-tools/copyright usr/share/doc/terv-tools/changelog.gz -- \
    "usr/share/man/man1/*.1.gz"

depends=$(dpkg-deb -f "$lib1" Depends)
case $depends in
    "libc6 (>= "*")") ;;
    *) bad "libterv1 depends on more than libc: $depends" ;;
esac
if [ -n "$tools" ]; then
    case $(dpkg-deb -f "$tools" Depends) in
        *"libterv1 (>= "*) ;;
        *) bad "terv-tools does not depend on libterv1" ;;
    esac
fi

# The symbols file against the sources that name the exports.
symbols="$top/debian/libterv1.symbols"
listed() { awk -v lib="$1" '/^[^ *]/ {in_lib = ($1 == lib)} in_lib && /^ / {sub(/@.*/, "", $1); print $1}' "$symbols" | sort; }
def_exports=$(awk '/^EXPORTS/ {e = 1; next} e && NF {print $1}' "$top/src/TERV.def" | sort)
[ "$(listed libterv.so.1)" = "$def_exports" ] ||
    bad "debian/libterv1.symbols lists for libterv.so.1: $(listed libterv.so.1 | tr '\n' ' ')but TERV.def exports: $def_exports"
[ "$(listed libtervloader.so.1)" = "$(echo "$loader_calls" | sort)" ] ||
    bad "debian/libterv1.symbols lists for libtervloader.so.1: $(listed libtervloader.so.1 | tr '\n' ' ')but terv_loader.h declares: $(echo "$loader_calls" | tr '\n' ' ')"
page_names=$(sed -n '/^# NAME/,/^# SYNOPSIS/p' "$top/man/terv_load_module.3.md")
for call in $loader_calls; do
    echo "$page_names" | grep -q "\\b$call\\b" || bad "terv_load_module(3) does not name $call in NAME"
done

rm -rf "$work"
root="$work/root"
mkdir -p "$root"
for p in "$lib1" "$dev" $tools; do dpkg -x "$p" "$root"; done

facts=$(find "$pkgs/src" -path '*/src/generated/module.txt' | head -n 1)
if [ -n "$facts" ]; then
    sh "$top/tests/check_module_shape.sh" "$root/$lib/libterv.so.1" "$facts" || bad "module shape of the packaged libterv.so.1"
else
    bad "no module.txt under $pkgs/src (the package build's tree)"
fi

if [ $library_only = 0 ]; then
    TERV_TELLER_BUILT=1 "$private_shm_run" sh "$here/check_install.sh" --prefix="$root/usr" \
        "$work/install-check" "$here" "$cc" "$cflags" || bad "the unpacked packages (check_install.sh)"
else
    for c in client:terv loader_client:terv-loader; do
        name=${c%%:*} pc=${c#*:}
        # shellcheck disable=SC2046,SC2086
        PKG_CONFIG_LIBDIR="$root/$lib/pkgconfig" "$cc" $cflags -std=c99 -Wall -Wextra -Werror \
            "$here/client/$name.c" $(PKG_CONFIG_LIBDIR="$root/$lib/pkgconfig" pkg-config --cflags --libs terv $pc) \
            -o "$work/$name" || { bad "$name does not build against the unpacked packages"; continue; }
        LD_LIBRARY_PATH="$root/$lib" "$private_shm_run" "$work/$name" >/dev/null ||
            bad "$name built against the unpacked packages failed"
    done
fi

[ $fail = 0 ] && echo "packages: ok"
exit $fail
