#!/bin/bash
# The steps of the package install test inside the fresh Debian root (tests/package/install.sh
# runs each in a private mount namespace; "run" also in a network of its own).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAILED: $*" >&2; exit 1; }

case "$1" in
install)
    apt-get -q update >/dev/null
    # As a district installs them: both packages, dependencies from the archive.
    apt-get -q install -y --no-install-recommends /tmp/debs/kalvento-dbservice_*.deb \
        /tmp/debs/kalvento_*.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "apt-get install"; }
    grep -E 'newly installed|^kalvento-dbservice|^  ' /tmp/install.log | grep -v '^  lib' || true
    dpkg -s kalvento kalvento-dbservice >/dev/null || fail "the packages are not installed"
    grep -q "not started: it needs a database first" /tmp/install.log \
        || fail "postinst did not say how to start"
    # Dependencies: what the programs need, nothing of the tests.
    for p in kalvento kalvento-dbservice; do
        deps=$(dpkg-query -W -f='${Depends}' "$p")
        echo "$p depends on: $deps"
        for test_only in xvfb cups postgresql python3 qpdf poppler-utils zbar-tools wrk \
                         haproxy clang libreoffice imagemagick xdotool debootstrap; do
            case ", $deps," in *", $test_only"[\ ,\(]*) fail "$p depends on $test_only";; esac
        done
    done
    dpkg-query -W -f='${Depends}' kalvento | grep -q fonts-noto-cjk || fail "no CJK fonts"
    dpkg-query -W -f='${Depends}' kalvento | grep -q qt6-translations-l10n \
        || fail "no Qt translations"
    # The service's user, folders and configuration.
    getent passwd kalvento | grep -q ':/var/lib/kalvento:' || fail "no system user kalvento"
    [ "$(stat -c '%U:%G %a' /var/lib/kalvento)" = "kalvento:kalvento 750" ] \
        || fail "/var/lib/kalvento: $(stat -c '%U:%G %a' /var/lib/kalvento)"
    [ "$(stat -c '%U:%G %a' /etc/kalvento)" = "root:kalvento 750" ] || fail "/etc/kalvento"
    [ "$(stat -c '%U:%G %a' /etc/kalvento/dbservice.ini)" = "root:kalvento 640" ] \
        || fail "/etc/kalvento/dbservice.ini"
    grep -qx '/etc/kalvento/dbservice.ini' /var/lib/dpkg/info/kalvento-dbservice.conffiles \
        || fail "the settings are not configuration files"
    grep -qx 'Address=127.0.0.1' /etc/kalvento/dbservice.ini || fail "not loopback by default"
    # The client: menu entry, icon, templates.
    grep -qx 'Name=教育质量监测考务管理系统' /usr/share/applications/kalvento.desktop \
        || fail "no Chinese menu entry"
    grep -qx 'Exec=kalvento' /usr/share/applications/kalvento.desktop || fail "menu entry's Exec"
    [ -f /usr/share/icons/hicolor/scalable/apps/kalvento.svg ] || fail "no icon"
    [ -f /usr/share/kalvento/templates/zkzmn.fr3 ] || fail "no templates"
    [ ! -e /usr/bin/zkzmn.fr3 ] || fail "templates beside /usr/bin"
    ls /usr/bin/kalvento /usr/bin/kalvento-dbservice /usr/bin/kalvento-gate
    ;;
verify)
    # systemd-analyze needs systemd's own units: installed here, after the packages.
    # (and Qt's test library for the sign-in driver of the next step).
    apt-get -q install -y --no-install-recommends systemd libqt6test6 >/dev/null 2>&1
    unit=/lib/systemd/system/kalvento-dbservice.service
    out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify said: $out"
    echo "systemd-analyze verify: no remark"
    ;;
run)
    unit=/lib/systemd/system/kalvento-dbservice.service
    # The demo database, made as the service's user, where the delivered settings look.
    runuser -u kalvento -- kalvento-dbservice --create-demo /var/lib/kalvento/exam.sqlite
    # The unit's ExecStart, environment and working folder, as its user with its capability
    # and no new privileges (what systemd does with User=, AmbientCapabilities= and
    # NoNewPrivileges=).
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    env_line=$(sed -n 's/^Environment=//p' "$unit")
    [ "$(sed -n 's/^User=//p' "$unit")" = kalvento ] || fail "the unit's user"
    cd /var/lib/kalvento
    # shellcheck disable=SC2086
    env $env_line setpriv --reuid=kalvento --regid=kalvento --init-groups \
        --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
        --bounding-set=-all,+net_bind_service --no-new-privs \
        $exec_start >/tmp/service.out 2>/tmp/service.err &
    service=$!
    ask() { # GET path on port 85; prints the reply
        exec 3<>/dev/tcp/127.0.0.1/85 || return 1
        printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
        cat <&3
        exec 3<&-
    }
    for _ in $(seq 100); do
        if ask /healthz 2>/dev/null | grep -qx 'ready'; then break; fi
        kill -0 "$service" 2>/dev/null || { cat /tmp/service.err; fail "the service ended"; }
        sleep 0.1
    done
    ask /healthz | grep -qx ready || fail "the service is not ready"
    grep -q 'http on 127.0.0.1:85/dbservice' /tmp/service.out || fail "not on 127.0.0.1:85"
    echo "service: $(head -n1 /tmp/service.out)"
    # Its process: the user kalvento, only the capability to bind port 85.
    [ "$(stat -c %U /proc/$service)" = kalvento ] || fail "the service does not run as kalvento"
    grep -q '^CapEff:.*0000000000000400$' /proc/$service/status \
        || fail "capabilities: $(grep ^Cap /proc/$service/status)"
    # The installed program starts (its libraries and plugins are there) ...
    export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime
    mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
    printf '[remote]\nServerAddress=127.0.0.1\nServerPort=85\n' >/tmp/kalvento.ini
    export KALVENTO_SETTINGS=/tmp/kalvento.ini
    rc=0
    timeout 5 kalvento >/tmp/client.log 2>&1 || rc=$?
    [ "$rc" = 124 ] || { cat /tmp/client.log; fail "kalvento ended with $rc instead of waiting"; }
    # ... and its login window signs in against the service.
    kv-installed-signin || fail "signing in"
    ask /metrics | grep -q '^kalvento_calls_total{call="SELECT"} [1-9]' \
        || fail "the figures count no call"
    # A clean stop: SIGTERM, the service ends by itself.
    kill -TERM "$service"
    wait "$service" || fail "the service ended with $? after SIGTERM"
    grep -q 'kalvento-dbservice: stopped' /tmp/service.out || fail "no clean stop"
    grep -q 'call=SELECT' /tmp/service.err || fail "no call log on standard error (the journal)"
    ;;
remove)
    apt-get -q remove -y kalvento-dbservice >/dev/null
    [ -f /var/lib/kalvento/exam.sqlite ] || fail "removing lost the database"
    [ -f /etc/kalvento/dbservice.ini ] || fail "removing lost the configuration"
    apt-get -q purge -y kalvento-dbservice >/tmp/purge.log 2>&1
    cat /tmp/purge.log | grep kalvento-dbservice: || true
    grep -q 'purge removes /etc/kalvento' /tmp/purge.log || fail "purge does not say what it removes"
    [ ! -e /etc/kalvento ] || fail "purge left /etc/kalvento"
    [ -f /var/lib/kalvento/exam.sqlite ] || fail "purge removed the exam data"
    grep -q 'kept the exam data in /var/lib/kalvento' /tmp/purge.log || fail "purge says nothing of the data"
    [ -x /usr/bin/kalvento ] || fail "the client went with the service"
    ;;
esac
