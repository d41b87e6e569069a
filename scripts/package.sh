#!/bin/sh
# Builds the Debian packages libterv1, libterv-dev and terv-tools from this
# tree with dpkg-buildpackage, in a directory of their own, and prints the
# paths of the .deb files, one a line. Nothing is installed.
# Usage: package.sh [--i386] [OUT_DIR]      (default OUT_DIR: build/packages)
#   --i386  cross-builds libterv1 (and libterv-dev) for i386 instead, with
#           dpkg-buildpackage -ai386 -Ppkg.terv.libonly; it needs the cross
#           tools (scripts/install-deps.sh i386-cross). OUT_DIR then defaults
#           to build/packages-i386.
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
fi
out=${1:-$default_out}
case $out in /*) ;; *) out="$top/$out" ;; esac

rm -rf "$out"
mkdir -p "$out/src/terv"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        tar --null -T - -cf - | tar -C "$out/src/terv" -xf -
else
    tar --exclude=./build --exclude=./out --exclude=./.git -cf - . | tar -C "$out/src/terv" -xf -
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# shellcheck disable=SC2086
if ! (cd "$out/src/terv" && dpkg-buildpackage -us -uc -b -j"$jobs" $arch_opts) >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
ls "$out"/*.deb
