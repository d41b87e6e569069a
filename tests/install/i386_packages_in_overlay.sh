#!/bin/sh
# Builds and checks the i386 packages where this machine's own packages
# cannot: the cross compilers that scripts/package.sh --i386 needs conflict
# with gcc-multilib, which the i386 preset needs. So it works in a private
# mount namespace, on a copy-on-write overlay of / whose changes live on a
# tmpfs, and there
#   1. installs the cross compilers (gcc-multilib goes, in the overlay only),
#      builds the i386 packages (scripts/package.sh --i386, the
#      pkg.terv.libonly profile) and checks them (check_packages.sh
#      --library-only: lintian, files, symbols, clients of i686-linux-gnu-gcc);
#   2. removes libncurses-dev and builds and checks the native packages with
#      the pkg.terv.libonly profile (the teller, which needs ncurses, is left
#      out with terv-tools);
#   3. installs libterv1 and libterv-dev of both arches side by side with
#      apt-get, and runs a 64-bit and a 32-bit client built by -lterv.
# Nothing of the system changes: the overlay goes with the namespace. The
# packages are left in OUT_DIR/i386 and OUT_DIR/libonly, the downloaded
# archives in OUT_DIR/apt-archives (for the next run).
# Usage: i386_packages_in_overlay.sh AMD64_PACKAGE_DIR OUT_DIR PRIVATE_SHM_RUN
# Exits 77 with the reason when it cannot: not root, no overlay file system,
# or the packages cannot be had from the archive.
set -eu
if [ "${1:-}" != --inside ]; then
    amd64=$(cd "$1" && pwd) out=$2 private_shm_run=$3
    top=$(cd "$(dirname "$0")/../.." && pwd)
    [ "$(id -u)" = 0 ] || { echo "skipped: the overlay needs root (unshare, mount, apt-get)"; exit 77; }
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
        { echo "skipped: no overlay file system"; exit 77; }
    mkdir -p "$out/apt-archives/partial"
    out=$(cd "$out" && pwd)
    ov=$(mktemp -d)
    set +e
    unshare --mount --propagation private --fork \
        sh "$0" --inside "$amd64" "$out" "$private_shm_run" "$top" "$ov"
    code=$?
    rmdir "$ov"  # its tmpfs went with the namespace
    exit $code
fi
shift
amd64=$1 out=$2 private_shm_run=$3 top=$4 ov=$5

# The overlay: / below, a tmpfs above (an upper layer on the root's own file
# system would overlap the lower one).
mount -t tmpfs -o size=6g,mode=0700 overlay-upper "$ov"
mkdir "$ov/upper" "$ov/work" "$ov/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$ov/root" || {
    echo "skipped: cannot mount an overlay of /"; exit 77; }
r="$ov/root"
mount -t proc proc "$r/proc"
for d in dev sys; do mount --rbind "/$d" "$r/$d"; done
mount -t tmpfs tmpfs "$r/tmp"
mount -t tmpfs tmpfs "$r/run"
[ ! -f /etc/resolv.conf ] || mount --bind /etc/resolv.conf "$r/etc/resolv.conf"
mount --bind "$out/apt-archives" "$r/var/cache/apt/archives"
mkdir -p "$r/out"
mount --bind "$out" "$r/out"
mkdir -p "$r/amd64"
mount --bind "$amd64" "$r/amd64"
# The source tree at its own path, copy-on-write as the root is: it may lie
# under /tmp or /run (covered above) or on a file system of its own (which
# the overlay of / does not show), and the builds here must not write into
# the real tree while the test command goes on beside them.
mkdir -p "$ov/tree-upper" "$ov/tree-work" "$r$top"
mount -t overlay overlay -o "lowerdir=$top,upperdir=$ov/tree-upper,workdir=$ov/tree-work" "$r$top"

in_root() { chroot "$r" /usr/bin/env DEBIAN_FRONTEND=noninteractive "$@"; }
apt_q() { in_root apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }

if ! { apt_q update >"$out/apt.log" 2>&1 &&
       apt_q install --no-install-recommends crossbuild-essential-i386 libc6-dev:i386 \
           gcc-multilib- g++-multilib- >>"$out/apt.log" 2>&1; }; then
    echo "skipped: the cross compilers cannot be installed in the overlay:"
    tail -n 5 "$out/apt.log"
    exit 77
fi

fail=0
# check DIR ARGS...: the package check on OUT_DIR/DIR, in the overlay.
check() {
    dir=$1
    shift
    in_root sh "$top/tests/install/check_packages.sh" --library-only "/out/$dir" "/tmp/check-$dir" \
        "$private_shm_run" "$@" || fail=1
}

echo "i386: scripts/package.sh --i386"
if in_root sh "$top/scripts/package.sh" --i386 /out/i386 >/dev/null; then
    check i386 i686-linux-gnu-gcc
else
    fail=1
fi

echo "native, pkg.terv.libonly, without libncurses-dev"
apt_q remove libncurses-dev >>"$out/apt.log" 2>&1 || { echo "FAIL: cannot remove libncurses-dev"; fail=1; }
if in_root env DEB_BUILD_PROFILES=pkg.terv.libonly sh "$top/scripts/package.sh" /out/libonly >/dev/null; then
    check libonly gcc
else
    fail=1
fi

echo "libterv1 and libterv-dev of amd64 and i386, installed side by side"
debs=$(cd "$r" && for f in amd64/libterv1_*_amd64.deb amd64/libterv-dev_*_amd64.deb \
    out/i386/libterv1_*_i386.deb out/i386/libterv-dev_*_i386.deb; do echo "/$f"; done)
# shellcheck disable=SC2086
if apt_q install $debs >>"$out/apt.log" 2>&1; then
    for c in gcc:x86_64-linux-gnu i686-linux-gnu-gcc:i386-linux-gnu; do
        cc=${c%%:*} triplet=${c#*:}
        log="$out/client-$triplet.log"
        # shellcheck disable=SC2015
        { in_root "$cc" -std=c99 -Wall -Werror "$top/tests/install/client/client.c" -lterv \
              -o "/tmp/client-$triplet" &&
          in_root "$private_shm_run" "/tmp/client-$triplet" &&
          in_root ldd "/tmp/client-$triplet"; } >"$log" 2>&1 &&
            grep -q "/lib/$triplet/libterv.so.1 " "$log" ||
            { echo "FAIL: a client of $triplet against the installed packages:"; cat "$log"; fail=1; }
    done
else
    echo "FAIL: the packages of both arches do not install side by side:"
    tail -n 10 "$out/apt.log"
    fail=1
fi
[ $fail = 0 ] && echo "i386 packages in an overlay: ok"
exit $fail
