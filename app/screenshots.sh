#!/usr/bin/env bash
# Writes PNGs of the login window, its server settings dialog and the workspace after the demo
# account signed in, once on the offscreen platform and once under a virtual X server, into
# OUTDIR (default build/screenshots). Uses a fresh demo database in a temporary folder.
#   app/screenshots.sh [BUILD_DIR] [OUTDIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/default}
out=${2:-$root/build/screenshots}
exe="$build/bin/kalvento-screenshots"
[ -x "$exe" ] || { echo "not built: $exe" >&2; exit 1; }
work=$(mktemp -d /tmp/kv-shots.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '[client]\ndataFolder=%s/data\n' "$work" >"$work/kalvento.ini"
export KALVENTO_SETTINGS="$work/kalvento.ini"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
status=0
QT_QPA_PLATFORM=offscreen "$exe" "$out/offscreen" || status=1
rm -rf "$work/data" # the second run starts from a fresh demo database as well
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$out/xvfb" || status=1
exit $status
