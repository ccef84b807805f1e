#!/usr/bin/env bash
# Runs the `sh` blocks (fenced as ```sh; other blocks are only read) of the operators'
# documents as written, in order, in one shell, as root, against the test run's PostgreSQL
# (KV_TEST_PG), with the programs of this build on PATH (also as KALVENTO_BIN). What the
# packages would have done first (the system user kalvento, the default configuration in
# /etc/kalvento) is done here, inside a private mount namespace whose /etc and /var/lib are
# throw-away layers over the machine's and whose /tmp is its own: nothing of the machine
# changes. KALVENTO_PG names an empty database of the superuser for the district's steps.
#   docblocks.sh BINDIR SOURCEDIR DOC.md...
# Exit 77 (skipped) when the machine cannot give a private mount namespace or PostgreSQL.
set -euo pipefail
bindir=$1
srcdir=$2
shift 2

if [ "$(id -u)" != 0 ] || [ -z "${KV_TEST_PG:-}" ]; then
    echo "skipped: needs root and KV_TEST_PG (run through scripts/test.sh)"
    exit 77
fi
if ! unshare -m true 2>/dev/null; then
    echo "skipped: no private mount namespace here"
    exit 77
fi

work=$(mktemp -d /tmp/kv-docs.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The blocks fenced as ```sh, in document order.
script=$work/blocks.sh
for doc in "$@"; do
    [ -f "$doc" ] || continue
    echo "# ---- $doc" >>"$script"
    /usr/bin/python3 - "$doc" >>"$script" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for n, block in enumerate(re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M), 1):
    print(f"# block {n}")
    print(block, end="")
PY
done
if ! grep -q '^# block' "$script"; then
    echo "no sh blocks found in $*"
    exit 1
fi

# libpq's settings from the test run's connection string: the blocks name no port, and reach
# the server on loopback as an operator does (the run's socket folder lies under /tmp, which
# the blocks get a private copy of).
eval "$(/usr/bin/python3 - "$KV_TEST_PG" <<'PY'
import shlex, sys
for part in sys.argv[1].split():
    k, _, v = part.partition("=")
    if k == "port":
        print(f"export PGPORT={shlex.quote(v)}")
PY
)"
export PGHOST=127.0.0.1

# The names the documents use are the cluster's for the length of the run: another run of
# this test on the machine waits for it.
exec 9>/run/lock/kalvento-docblocks.lock
flock 9

cleanup_pg() {
    runuser -u postgres -- psql -X -q -d postgres -c "DROP DATABASE IF EXISTS exam" \
        -c "DROP DATABASE IF EXISTS kv_district" -c "DROP ROLE IF EXISTS kalvento" \
        >/dev/null 2>&1 || true
}
cleanup_pg
runuser -u postgres -- psql -X -q -d postgres -c "CREATE DATABASE kv_district" >/dev/null
export KALVENTO_BIN=$bindir KALVENTO_PG="dbname=kv_district user=postgres"

mkdir -p "$work/etc.up" "$work/etc.work" "$work/lib.up" "$work/lib.work"
status=0
PATH="$bindir:$PATH" unshare -m --propagation private bash -euo pipefail -c '
    work=$1 srcdir=$2 script=$3
    blocks=$(cat "$script")
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc.up,workdir=$work/etc.work" /etc
    mount -t overlay overlay \
        -o "lowerdir=/var/lib,upperdir=$work/lib.up,workdir=$work/lib.work" /var/lib
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    # The temporary folder of the test run lies under the /tmp this namespace no longer sees.
    export TMPDIR=/tmp
    # What the package kalvento-dbservice does when it is installed (packaging/dbservice).
    useradd --system --user-group --home-dir /var/lib/kalvento --no-create-home \
        --shell /usr/sbin/nologin kalvento
    install -d -o kalvento -g kalvento -m 0750 /var/lib/kalvento
    install -d -o root -g kalvento -m 0750 /etc/kalvento
    install -m 0640 -g kalvento "$srcdir/packaging/dbservice/dbservice.ini" \
        "$srcdir/packaging/dbservice/gate.json" /etc/kalvento/
    cd /tmp
    set -x
    source <(printf "%s\n" "$blocks")
' docblocks "$work" "$srcdir" "$script" || status=$?
cleanup_pg
exit $status
