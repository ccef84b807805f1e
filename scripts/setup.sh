#!/usr/bin/env bash
# Installs the Debian packages Kalvento needs (only those missing) and builds it.
#   scripts/setup.sh          the [run] part of scripts/packages.txt; builds the program
#   scripts/setup.sh --test   the [run] and [test] parts; builds everything
# The preset built is KV_PRESET (default: "default"; "debug" is the sanitizer build).
# Safe to run again: a second run installs nothing and rebuilds only what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

parts="run"
if [ "${1:-}" = "--test" ]; then parts="run test"; fi
preset=${KV_PRESET:-default}

# The package names of the wanted parts: words outside comments, after a [part] line.
mapfile -t wanted < <(awk -v parts=" $parts " '
  { sub(/#.*/, "") }
  /^[[:space:]]*\[[a-z]+\][[:space:]]*$/ { gsub(/[][[:space:]]/, ""); on = index(parts, " " $0 " ") > 0; next }
  on { for (i = 1; i <= NF; i++) print $i }' "$root/scripts/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  echo "Installing ${#missing[@]} Debian packages from Debian 12's archive (the apt sources of this" \
       "machine): ${missing[*]}"
  echo "This downloads a few hundred MB on a fresh system; apt shows its progress below."
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -o Dpkg::Progress-Fancy=0 \
    -o APT::Color=0 "${missing[@]}"
fi

cd "$root"
cache="build/$preset/CMakeCache.txt"
if [ "$parts" = "run" ]; then
  # Running needs only the program: a first build leaves the tests and benchmarks out. A
  # folder the test command configured keeps them, but only the programs are built here.
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCHMARKS=OFF >/dev/null
  fi
  if grep -q '^KV_BUILD_TESTS:BOOL=ON' "$cache"; then
    cmake --build --preset "$preset" --target kalvento kv_templates
  else
    cmake --build --preset "$preset"
  fi
else
  # The preset's own settings (tests on) again, in case a run-only build configured it.
  if [ ! -f "build/$preset/build.ninja" ] || ! grep -q '^KV_BUILD_TESTS:BOOL=ON' "$cache"; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset"
fi
