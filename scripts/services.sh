# Sourced by the test command: makes one run folder, starts a private print service with a
# PDF printer and a throw-away PostgreSQL cluster in it, and stops both and removes the
# folder again on exit. Nothing of the machine's own print service or PostgreSQL is touched,
# so two runs at once on one machine keep to their own folders.
#
# Exports:
#   KV_RUN          the run folder (everything the run makes lives under it)
#   TMPDIR          a temporary folder inside it, for the tests' own temporary files
#   CUPS_SERVER     the private print service's socket (lp, lpstat and Qt use it)
#   KV_TEST_PDF_OUT where the "PDF" printer writes one file per job
#   KV_TEST_PG      a libpq connection string (Unix socket in the run folder; tests create
#                   their own databases in that cluster)

kv_run=""
kv_cupsd_pid=""
kv_pg_data=""

# The run folder. The print service's filters run as user lp and PostgreSQL as user postgres:
# both must pass through it (0711), but neither may list it.
kv_make_run_folder() {
  kv_run=$(mktemp -d "${TMPDIR:-/tmp}/kv-run.XXXXXX")
  chmod 0711 "$kv_run"
  export KV_RUN=$kv_run
  export TMPDIR=$kv_run/tmp
  mkdir -m 0700 "$TMPDIR"
}

# The print service's log, printed when it does not come up or a test needs it.
kv_show_log() {
  local what=$1 file=$2
  echo "---- $what log ($file) ----" >&2
  tail -n 60 "$file" >&2 2>/dev/null || echo "(no log written)" >&2
  echo "---- end of $what log ----" >&2
}

# A private cupsd: its own configuration, socket, spool, cache, state and log under
# $kv_run/cups, a "PDF" printer as its default, and a small backend of ours that writes each
# job's PDF into $KV_TEST_PDF_OUT. The machine's /etc/cups and default printer stay as they are.
kv_start_cups() {
  local r=$kv_run/cups
  mkdir -p "$r"/{etc/ppd,run,spool/tmp,cache,state/certs,log,ppd}
  chmod 0711 "$r" "$r/run"
  chmod 0710 "$r/spool"
  chgrp lp "$r/spool"
  chmod 1770 "$r/spool/tmp"
  chgrp lp "$r/spool/tmp"
  export KV_TEST_PDF_OUT=$kv_run/pdf
  mkdir -m 0755 "$KV_TEST_PDF_OUT"

  # The server's programs must be owned by root and writable by no one else: a copy of the
  # installed ones, plus our backend (mode 0700, so that cupsd runs it as root and it can
  # write where the run's owner reads).
  cp -r /usr/lib/cups "$r/lib"
  install -m 0700 "$kv_root/scripts/testprinter/kvpdf" "$r/lib/backend/kvpdf"

  cat >"$r/etc/cups-files.conf" <<EOF
SystemGroup root lpadmin
ServerRoot $r/etc
ServerBin $r/lib
RequestRoot $r/spool
TempDir $r/spool/tmp
CacheDir $r/cache
StateDir $r/state
ErrorLog $r/log/error_log
AccessLog $r/log/access_log
PageLog $r/log/page_log
FileDevice No
EOF
  cat >"$r/etc/cupsd.conf" <<EOF
LogLevel info
Listen $r/run/cups.sock
Browsing No
WebInterface No
DefaultAuthType Basic
MaxJobs 0
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  export CUPS_SERVER=$r/run/cups.sock
  /usr/sbin/cupsd -f -c "$r/etc/cupsd.conf" -s "$r/etc/cups-files.conf" \
    >"$r/log/cupsd.out" 2>&1 &
  kv_cupsd_pid=$!
  local up=""
  for _ in $(seq 100); do
    if lpstat -r 2>/dev/null | grep -q "is running"; then up=1; break; fi
    kill -0 "$kv_cupsd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$up" ]; then
    echo "The test run's print service did not start." >&2
    kv_show_log "cupsd output" "$r/log/cupsd.out"
    kv_show_log "print service" "$r/log/error_log"
    return 1
  fi
  if ! lpadmin -p PDF -E -v "kvpdf:$KV_TEST_PDF_OUT" -P "$kv_root/scripts/testprinter/PDF.ppd" \
      -D "PDF files of the test run" || ! lpadmin -d PDF; then
    echo "The test run's print service refused the PDF printer." >&2
    kv_show_log "print service" "$r/log/error_log"
    return 1
  fi
}

# A throw-away PostgreSQL 15 cluster with its socket in the run folder (KV_TEST_PG names it)
# and a loopback port of its own.
kv_start_pg() {
  local pgbin=/usr/lib/postgresql/15/bin pg=$kv_run/pg
  mkdir -m 0700 "$pg"
  chown postgres: "$pg"
  if ! runuser -u postgres -- "$pgbin/initdb" -D "$pg/data" -U postgres -A trust -E UTF8 \
      --locale=C.UTF-8 >"$pg/initdb.log" 2>&1; then
    echo "The test run's PostgreSQL cluster could not be made." >&2
    kv_show_log "initdb" "$pg/initdb.log"
    return 1
  fi
  kv_pg_data=$pg/data
  # Tests reach the cluster through the socket in the run folder. It also listens on
  # loopback (the operators' documents name host=127.0.0.1), on a port below the range the
  # kernel hands out for outgoing connections, so no TIME-WAIT can hold it; a port another
  # run took in the meantime is tried again with another.
  local port tries
  for tries in 1 2 3 4 5 6 7 8; do
    port=$(kv_loopback_port)
    if runuser -u postgres -- "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 \
        -o "-k $pg -p $port -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" \
        start >/dev/null; then
      export KV_TEST_PG="host=$pg port=$port dbname=postgres user=postgres"
      return 0
    fi
    grep -q "could not bind\|could not create any TCP/IP sockets" "$pg/server.log" 2>/dev/null || break
  done
  echo "The test run's PostgreSQL did not start." >&2
  kv_show_log "PostgreSQL" "$pg/server.log"
  return 1
}

# A free loopback port below the kernel's range for outgoing connections.
kv_loopback_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(20000, max(20001, min(low, 32768)))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

kv_stop_services() {
  if [ -n "$kv_pg_data" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$kv_pg_data" -m fast -w stop \
      >/dev/null 2>&1 || true
    kv_pg_data=""
  fi
  if [ -n "$kv_cupsd_pid" ]; then
    kill "$kv_cupsd_pid" 2>/dev/null || true
    wait "$kv_cupsd_pid" 2>/dev/null || true
    kv_cupsd_pid=""
  fi
  if [ -n "$kv_run" ]; then
    rm -rf "$kv_run"
    kv_run=""
  fi
}
