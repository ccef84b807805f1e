#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the print service and
# PostgreSQL, runs every test with ctest and stops the services again.
# Extra arguments go to ctest (for example: -L unit, -R memtable).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"

# shellcheck source=services.sh
source "$root/scripts/services.sh"
trap kv_stop_services EXIT
kv_start_cups
kv_start_pg

export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/kv-runtime.XXXXXX)
chmod 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

cd "$root"
ctest --preset default -j "$(nproc)" "$@"
