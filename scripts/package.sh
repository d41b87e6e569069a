#!/bin/sh
# Builds the Debian packages libterv1, libterv-dev and terv-tools (and the
# source package) from this tree with dpkg-buildpackage, in a directory of
# their own, and prints the paths of the .deb files, one a line. Nothing is
# installed. DEB_BUILD_OPTIONS (noopt, nostrip, parallel=N) and
# DEB_BUILD_PROFILES are honoured.
# Usage: package.sh [--i386] [OUT_DIR]      (default OUT_DIR: build/packages)
#   --i386  cross-builds libterv1 (and libterv-dev) for i386 instead, with
#           dpkg-buildpackage -ai386 -Ppkg.terv.libonly (the profile leaves
#           out terv-tools, whose teller needs an i386 ncurses); it needs the
#           cross tools and the i386 C library of multiarch, libc6-dev:i386
#           (scripts/install-deps.sh i386-cross). OUT_DIR then defaults to
#           build/packages-i386. On Debian 12 the cross compilers conflict
#           with gcc-multilib (the i386 preset's), so this runs on a machine
#           or in a chroot without it.
# The sources are copied to OUT_DIR/src first (the files git tracks or would
# track, as they are in the working tree), so the build leaves this tree as
# it was; the build's log is OUT_DIR/build.log.
set -eu
cd "$(dirname "$0")/.."
top=$PWD
arch_opts="" default_out=build/packages
if [ "${1:-}" = --i386 ]; then
    arch_opts="-ai386 -Ppkg.terv.libonly" default_out=build/packages-i386
    shift
    # Without libc6:i386, dpkg-shlibdeps takes the libc.so.6 of libc6-i386
    # (the amd64 package of 32-bit libraries) and libterv1:i386 would depend
    # on that package, which no i386 system has.
    for p in crossbuild-essential-i386 libc6-dev:i386; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
            echo "package.sh: --i386 needs $p (scripts/install-deps.sh i386-cross)" >&2
            exit 1
        }
    done
fi
out=${1:-$default_out}
case $out in /*) ;; *) out="$top/$out" ;; esac
out=$(realpath -m "$out")
# OUT_DIR is emptied first: never the source tree or a directory holding it.
case "$top/" in "$out"/*)
    echo "package.sh: $out holds the source tree; name a directory of its own" >&2
    exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out/src/terv"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # (a file deleted but not yet staged is passed over)
    # shellcheck disable=SC2016
    git ls-files -z --cached --others --exclude-standard |
        (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        tar --null -T - -cf - | tar -C "$out/src/terv" -xf -
else
    tar --exclude=./build --exclude=./out --exclude=./.git -cf - . | tar -C "$out/src/terv" -xf -
fi

# A parallel=N of DEB_BUILD_OPTIONS is the caller's to set (dpkg-buildpackage
# -j would override it); DEB_BUILD_OPTIONS as a whole (noopt, nostrip) is
# passed on to debian/rules.
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
jobs_opt=-j$jobs
case " ${DEB_BUILD_OPTIONS:-} " in *" parallel="*) jobs_opt="" ;; esac
# The source package too, so that lintian sees the source (debian/tests).
# shellcheck disable=SC2086
if ! (cd "$out/src/terv" && dpkg-buildpackage -us -uc $jobs_opt $arch_opts) >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/src/*.dsc "$out"/src/*.tar.* "$out"/
ls "$out"/*.deb
