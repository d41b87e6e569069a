#!/bin/sh
# Checks the Debian packages that scripts/package.sh built, without installing
# anything into the system:
#   - lintian reports no tag at all (pedantic, info and experimental ones
#     included) on the packages and their source;
#   - each package holds what it should and nothing else, libterv1 depends
#     on libc alone, terv-tools is Multi-Arch: foreign, and no program or
#     library carries a RUNPATH (the system's directories need none);
#   - the symbols file lists exactly the exports of src/TERV.def and the
#     calls of terv_loader.h (the build compared it with the libraries);
#   - every loader call has a manual page, and is named by terv_load_module(3);
#   - each documented set of packages, unpacked with dpkg -x into a scratch
#     root of its own (the dynamic linker pointed there by LD_LIBRARY_PATH, as
#     the system's directories would hold the files), works by itself:
#       libterv1                clients built elsewhere run;
#       libterv1 + libterv-dev  C clients build by -lterv, through pkg-config
#                               (which gives -lterv alone) and through
#                               find_package(TERV), whose files name the
#                               libraries alone;
#       libterv1 + terv-tools   terv-exports TERV (no development link),
#                               terv-stat, a teller session, the pages;
#       all three               the autopkgtest (debian/tests), run directly;
#     and the module keeps its shape (check_module_shape.sh).
# Usage: check_packages.sh [--library-only] PACKAGE_DIR WORK_DIR PRIVATE_SHM_RUN C_COMPILER [C_FLAGS]
#   --library-only: packages without terv-tools (scripts/package.sh --i386);
#   the sets without it are checked (C_FLAGS: -m32 for i386).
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
for prog in teller terv-exports terv-stat terv-hold; do
    man1="$man1 usr/share/man/man1/$prog.1.gz"
done

tags=$(lintian --pedantic -I -E --fail-on error,warning,info,pedantic "$pkgs"/*.changes 2>&1 |
    grep -v -e '^running with root privileges' -e '^$' || true)
[ -z "$tags" ] || { bad "lintian:"; echo "$tags"; }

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
    usr/share/doc/libterv-dev/copyright usr/share/doc/libterv-dev/changelog.gz \
    usr/share/doc/libterv-dev/examples/query_customers.c -- \
    "$lib/cmake/TERV/TERVTargets-*.cmake"
# shellcheck disable=SC2086
[ -z "$tools" ] || files_are "$tools" usr/bin/teller usr/bin/terv-exports usr/bin/terv-stat \
    usr/bin/terv-hold usr/lib/systemd/user/terv-hold.service \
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
    [ "$(dpkg-deb -f "$tools" Multi-Arch)" = foreign ] || bad "terv-tools is not Multi-Arch: foreign"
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

# unpack SET PACKAGE...: a scratch root $work/SET holding those packages alone.
rm -rf "$work"
unpack() {
    set_root="$work/$1"
    shift
    mkdir -p "$set_root"
    for p; do dpkg -x "$p" "$set_root"; done
}
unpack lib "$lib1"
unpack dev "$lib1" "$dev"
[ -z "$tools" ] || unpack tools "$lib1" "$tools"
[ -z "$tools" ] || unpack all "$lib1" "$dev" "$tools"

with_runpath=$(find "$work" -type f -path '*/usr/*' -exec sh -c '
    for f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d " ")" = "177ELF" ] || continue
        ! readelf -d "$f" | grep -q -e "(RUNPATH)" -e "(RPATH)" || echo "$f"
    done' sh {} +)
[ -z "$with_runpath" ] || bad "these carry a RUNPATH: $with_runpath"

facts=$(find "$pkgs/src" -path '*/src/generated/module.txt' | head -n 1)
if [ -n "$facts" ]; then
    sh "$top/tests/check_module_shape.sh" "$work/lib/$lib/libterv.so.1" "$facts" || bad "module shape of the packaged libterv.so.1"
else
    bad "no module.txt under $pkgs/src (the package build's tree)"
fi

# In a set's root: its libraries, and nothing but its pkg-config files.
in_root() {
    set_root="$work/$1"
    shift
    env LD_LIBRARY_PATH="$set_root/$lib" PKG_CONFIG_LIBDIR="$set_root/$lib/pkgconfig" PKG_CONFIG_PATH= "$@"
}
# shellcheck disable=SC2048,SC2086
words() { echo $*; }  # the words of its arguments, one space apart

# libterv1 + libterv-dev: the clients, three ways.
d="$work/dev"
grep -l -e terv-exports -e terv-stat -e teller "$d/$lib/cmake/TERV/"*.cmake &&
    bad "the CMake package names programs, which libterv-dev does not hold"
for c in terv:-lterv terv-loader:-ltervloader; do
    # shellcheck disable=SC2046
    got=$(words $(in_root dev pkg-config --cflags --libs "${c%%:*}"))
    [ "$got" = "${c#*:}" ] || bad "pkg-config --cflags --libs ${c%%:*} gives '$got', not ${c#*:}"
done
built="$work/clients"
mkdir -p "$built"
# shellcheck disable=SC2046,SC2086
{ "$cc" $cflags -std=c99 -Wall -Wextra -Werror -I"$d/usr/include" -L"$d/$lib" \
      "$here/client/client.c" -lterv -o "$built/by-l-client" &&
  "$cc" $cflags -std=c99 -Wall -Wextra -Werror -I"$d/usr/include" -L"$d/$lib" \
      "$here/client/loader_client.c" $(in_root dev pkg-config --libs terv-loader) -o "$built/pkg-loader_client"; } ||
    bad "C clients do not build against libterv-dev by -lterv and pkg-config"
gen=""
command -v ninja >/dev/null 2>&1 && gen="-GNinja"
if cmake -S "$here/client" -B "$work/cmake-client" $gen -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$d/usr" >"$work/cmake-client.log" 2>&1 &&
    cmake --build "$work/cmake-client" >>"$work/cmake-client.log" 2>&1; then
    found=$(sed -n 's/^TERV_DIR:PATH=//p' "$work/cmake-client/CMakeCache.txt")
    case $found in "$d"/*) ;; *) bad "find_package(TERV) found '$found', not the one in $d" ;; esac
    cp "$work/cmake-client/client" "$built/cmake-client"
    cp "$work/cmake-client/loader_client" "$built/cmake-loader_client"
else
    bad "find_package(TERV) with libterv1 and libterv-dev alone:"
    tail -n 20 "$work/cmake-client.log"
fi

# libterv1 alone runs the clients built above.
for client in "$built"/*; do
    in_root lib "$private_shm_run" "$client" >/dev/null ||
        bad "$(basename "$client") does not run with libterv1 alone"
done

# libterv1 + terv-tools: the programs, their pages, no development link.
if [ -n "$tools" ]; then
    t="$work/tools"
    exports=$(in_root tools "$t/usr/bin/terv-exports" TERV 2>&1) || true
    [ "$exports" = "ATM @1" ] || bad "terv-exports TERV with libterv1 and terv-tools printed '$exports'"
    stat_out=$(in_root tools "$private_shm_run" "$t/usr/bin/terv-stat" 2>&1) || bad "terv-stat: $stat_out"
    # Standard output alone: the teller says on standard error that it
    # ended as the last holder.
    session=$(printf 'pin 29058\nbalance\n' |
        in_root tools "$private_shm_run" "$t/usr/bin/teller" 2>"$work/teller.err") || true
    [ "$session" = "$(printf 'welcome Oms Tulve\nchecking 34.23\nsavings 196.44')" ] ||
        bad "the teller with libterv1 and terv-tools answered '$session' ($(cat "$work/teller.err"))"
    for page in teller.1 terv-stat.1 terv-exports.1 TERV.7; do
        found=$(MANPATH="$t/usr/share/man" man -w "${page%.*}" 2>/dev/null) || found=""
        [ "$found" = "$t/usr/share/man/man${page##*.}/$page.gz" ] || bad "man does not find $page in terv-tools ('$found')"
    done

    # All three: the autopkgtest, from the source tree, with the compiler
    # and the programs pointed at the root.
    a="$work/all"
    mkdir -p "$work/autopkgtest"
    (cd "$top" && export AUTOPKGTEST_TMP="$work/autopkgtest" CC="$cc" CPATH="$a/usr/include" \
        LIBRARY_PATH="$a/$lib" PATH="$a/usr/bin:$PATH" &&
        in_root all "$private_shm_run" sh debian/tests/client-and-teller) >"$work/autopkgtest.log" 2>&1 ||
        { bad "the autopkgtest:"; cat "$work/autopkgtest.log"; }
fi

[ $fail = 0 ] && echo "packages: ok"
exit $fail
