# Sourced by the test command: starts the print service with a PDF printer and a
# throw-away PostgreSQL cluster on loopback, and stops both again on exit.
# Exports KV_TEST_PDF_OUT (where the PDF printer writes) and KV_TEST_PG (a libpq
# connection string; tests create their own databases in it).

kv_started_cupsd=""
kv_pg_root=""

kv_free_port() {
  local port=$1
  while (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

kv_start_cups() {
  export KV_TEST_PDF_OUT
  KV_TEST_PDF_OUT=$(mktemp -d /tmp/kv-pdf.XXXXXX)
  chmod 0777 "$KV_TEST_PDF_OUT"
  printf 'Out %s\nGrp lpadmin\n' "$KV_TEST_PDF_OUT" >/etc/cups/cups-pdf-PDF.conf
  if ! lpstat -r 2>/dev/null | grep -q "is running"; then
    /usr/sbin/cupsd -f >/tmp/kv-cupsd.log 2>&1 &
    kv_started_cupsd=$!
    for _ in $(seq 100); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.1; done
  fi
  lpstat -p PDF >/dev/null 2>&1 || lpadmin -p PDF -v cups-pdf:/PDF -E -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null
  lpadmin -d PDF 2>/dev/null
}

kv_start_pg() {
  local pgbin=/usr/lib/postgresql/15/bin port
  port=$(kv_free_port 55432)
  kv_pg_root=$(mktemp -d /tmp/kv-pg.XXXXXX)
  chown postgres: "$kv_pg_root"
  runuser -u postgres -- "$pgbin/initdb" -D "$kv_pg_root/data" -U postgres -A trust -E UTF8 \
    --locale=C.UTF-8 >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$kv_pg_root/data" -l "$kv_pg_root/server.log" -w -t 30 \
    -o "-k $kv_pg_root -p $port -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" \
    start >/dev/null
  export KV_TEST_PG="host=127.0.0.1 port=$port dbname=postgres user=postgres"
}

kv_stop_services() {
  if [ -n "$kv_pg_root" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$kv_pg_root/data" -m fast -w stop \
      >/dev/null 2>&1 || true
    rm -rf "$kv_pg_root"
  fi
  if [ -n "$kv_started_cupsd" ]; then
    kill "$kv_started_cupsd" 2>/dev/null || true
  fi
}
