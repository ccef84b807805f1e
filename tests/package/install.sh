#!/usr/bin/env bash
# The packages as a district installs them: builds kalvento and kalvento-dbservice from this
# build tree, installs them with apt-get into a fresh Debian 12 (debootstrap minbase; the
# root and the downloaded packages are kept under BUILD/package-test for the next run),
# checks the unit, makes the demo database, starts the service with the unit's ExecStart
# line as its user with the unit's one capability, signs in with the desktop program's login
# window (offscreen), stops the service with SIGTERM, then removes and purges it.
#   install.sh BUILD_DIR SIGNIN_DRIVER
# Exit 77 (skipped) without root, debootstrap or a private mount namespace.
set -euo pipefail
build=$(cd "$1" && pwd)
driver=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null || ! unshare -m true 2>/dev/null
then
    echo "skipped: needs root, debootstrap and a private mount namespace"
    exit 77
fi

cache=$build/package-test
mkdir -p "$cache/archives/partial"
say() { printf '%s  %s\n' "$(date -u +%T)" "$*"; }
t0=$(date +%s)

# 1. The packages.
say "building the packages"
rm -f "$build"/kalvento_*.deb "$build"/kalvento-dbservice_*.deb
# cpack installs the components of the programs already built (the test runs after the build).
(cd "$build" && cpack -G DEB) >"$cache/cpack.log" 2>&1 || {
    cat "$cache/cpack.log"
    exit 1
}
debs=("$build"/kalvento-dbservice_*.deb "$build"/kalvento_*.deb)
ls -l "${debs[@]}"
t1=$(date +%s)

# 2. A fresh Debian 12, made once and kept as a tar file.
base=$cache/bookworm-minbase.tar
if [ ! -f "$base" ]; then
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null \
        | grep -v security | head -n1)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' \
        /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    say "debootstrap from $mirror (once)"
    fresh=$(mktemp -d "$cache/debootstrap.XXXXXX")
    debootstrap --variant=minbase --cache-dir="$cache/archives" bookworm "$fresh" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || {
        tail -n 30 "$cache/debootstrap.log"
        rm -rf "$fresh"
        exit 1
    }
    tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$fresh"
fi
root=$(mktemp -d /tmp/kv-pkgroot.XXXXXX)
cleanup() {
    # Mounts live in the private namespaces only; make sure none is left before removing.
    if ! grep -q " $root" /proc/self/mountinfo; then rm -rf "$root"; fi
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
# The root of the fresh system is open to its users like any "/" (mktemp made it 0700, and
# the tar file keeps the mode of the folder it was made from).
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
cp "$driver" "$root/usr/bin/kv-installed-signin"
cp "$here/inroot.sh" "$root/tmp/inroot.sh"
t2=$(date +%s)

# Runs a step of inroot.sh in the root, in a mount namespace of its own (with /proc, /dev
# and the kept package folder), optionally with a network of its own as well.
step() {
    local net=$1
    shift
    unshare --mount --propagation private --pid --fork $net bash -euo pipefail -c '
        root=$1 cache=$2 net=$3
        shift 3
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind "$cache/archives" "$root/var/cache/apt/archives"
        if [ "$net" = --net ]; then ip link set lo up; fi
        chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 bash /tmp/inroot.sh "$@"
    ' step "$root" "$cache" "$net" "$@"
}

say "installing into a fresh Debian 12"
step "" install
t3=$(date +%s)

say "systemd-analyze verify"
step "" verify

say "serving, signing in, stopping"
step --net run
t4=$(date +%s)

say "remove and purge"
step "" remove
t5=$(date +%s)

echo "figures: packages $((t1 - t0)) s, root ready $((t2 - t1)) s, install $((t3 - t2)) s," \
     "run $((t4 - t3)) s, remove $((t5 - t4)) s, total $((t5 - t0)) s"
