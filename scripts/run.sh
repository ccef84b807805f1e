#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts Kalvento on its embedded
# default (the data service runs inside the program with the demo database).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
exe="$root/build/default/bin/kalvento"
if [ ! -x "$exe" ]; then
  echo "kalvento is not built yet; nothing to start." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Kalvento under a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$@"
fi
exec "$exe" "$@"
