#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a private print service and a
# throw-away PostgreSQL in a run folder of its own, runs every test with ctest, stops the
# services and removes the run folder. The machine's print set-up (/etc/cups, its default
# printer) is left as it was, and nothing of the run stays in /tmp; the command fails if
# either changed. Two runs at once on one machine keep to their own folders.
# Extra arguments go to ctest (for example: -L unit, -R memtable). KV_PRESET=debug runs the
# tests of the sanitizer build (build/debug) instead of the release build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${KV_PRESET:-default}
KV_PRESET=$preset "$root/scripts/setup.sh" --test

# shellcheck source=services.sh
source "$root/scripts/services.sh"
kv_root=$root

# What the run must leave as it found it: the machine's print configuration, the system's
# default printer, and /tmp (other runs' folders aside).
kv_print_setup() {
  (cd /etc/cups 2>/dev/null && find . -type f -exec sha256sum {} + | sort) || true
  (unset CUPS_SERVER; lpstat -d 2>&1) || true
  [ -f "$HOME/.cups/lpoptions" ] && sha256sum "$HOME/.cups/lpoptions" || true
}
kv_tmp_entries() {
  find "${kv_tmp_base}" -mindepth 1 -maxdepth 1 -name 'kv-*' ! -name 'kv-run.*' -printf '%f\n' \
    2>/dev/null | sort
}
kv_tmp_base=${TMPDIR:-/tmp}
print_before=$(kv_print_setup)
tmp_before=$(kv_tmp_entries)

trap kv_stop_services EXIT
kv_make_run_folder
kv_start_cups
kv_start_pg

export XDG_RUNTIME_DIR=$kv_run/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

cd "$root"
status=0
ctest --preset "$preset" -j "$(nproc)" "$@" || status=$?
kv_stop_services

if [ "$(kv_print_setup)" != "$print_before" ]; then
  echo "The test run changed the machine's print set-up (/etc/cups or its default printer):" >&2
  diff <(echo "$print_before") <(kv_print_setup) >&2 || true
  status=1
fi
left=$(comm -13 <(echo "$tmp_before") <(kv_tmp_entries))
if [ -n "$left" ]; then
  echo "The test run left files in $kv_tmp_base:" >&2
  echo "$left" >&2
  status=1
fi
exit "$status"
