#!/usr/bin/python3
"""Hostile load against a kalvento-dbservice program, from a client written from
docs/protocol.md alone: slow and idle connections, huge announced bodies, ambiguous framing,
memory-hungry bodies (measured as the service's peak RSS), guesses sent at once, forged log
lines and a stream of sessions. Each class must be held: real calls keep being answered, and
every refusal comes at once with the right status.

Usage: hostile_client.py --service PATH/kalvento-dbservice
"""
import argparse
import atexit
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import cbor2
import zstandard

TAG_DATASET = 0x4B5604
FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


def login_sql(account, password):
    digest = hashlib.md5(password.encode()).hexdigest()
    return (f"select * from USER_INFO where USR='{account}' and PWD='{digest}' "
            "and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'")


def request_body(call, params):
    return zstandard.ZstdCompressor(level=3).compress(cbor2.dumps({"call": call, "params": params}))


class Service:
    def __init__(self, binary, folder, settings):
        self.folder = folder
        self.db = os.path.join(folder, "exam.db")
        if not os.path.exists(self.db):
            subprocess.run([binary, "--create-demo", self.db], check=True,
                           stdout=subprocess.DEVNULL)
        ini = os.path.join(folder, "service.ini")
        self.audit = os.path.join(folder, "audit.log")
        with open(os.path.join(folder, "gate.json"), "w") as f:
            json.dump({"auditLog": self.audit}, f)
        with open(ini, "w") as f:
            f.write("[dbservice]\nGate=%s\nSqliteFile=%s\nPort=0\n"
                    % (os.path.join(folder, "gate.json"), self.db))
            for k, v in settings.items():
                f.write(f"{k}={v}\n")
        self.log = os.path.join(folder, "calls.log")
        self.proc = subprocess.Popen([binary, "--config", ini, "--log", self.log],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1].split("/")[0])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def peak_rss_reset(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def peak_rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def post(self, body, session=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/x-kalvento-rtc"}
        if session:
            headers["X-Kv-Session"] = session
        try:
            conn.request("POST", "/dbservice", body=body, headers=headers)
            res = conn.getresponse()
            data = res.read()
        except (OSError, http.client.HTTPException):
            return None, None, None
        finally:
            conn.close()
        value = None
        if res.status == 200:
            value = cbor2.loads(zstandard.ZstdDecompressor().decompressobj().decompress(data))
        return res.status, value, res.getheader("X-Kv-Session")

    def sign_in(self, account="zx10001", password="demo2023"):
        status, value, session = self.post(request_body("SELECT",
                                                        {"sql": login_sql(account, password)}))
        rows = value.value[1] if isinstance(value, cbor2.CBORTag) else []
        return session if status == 200 and len(rows) == 1 else None

    def students(self, session, timeout=30):
        status, value, _ = self.post(request_body("SELECT", {"sql": "select NAME from zxxsxx"}),
                                     session, timeout)
        return status == 200 and isinstance(value, cbor2.CBORTag) and value.tag == TAG_DATASET


def raw(port, data, wait=2.0):
    """Sends raw bytes and returns (status or None, seconds until the answer)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    start = time.monotonic()
    try:
        s.sendall(data)
        got = s.recv(4096)
        status = int(got.split(b" ")[1]) if got.startswith(b"HTTP/1.1 ") else None
    except (OSError, IndexError, ValueError):
        status = None
    finally:
        s.close()
    return status, time.monotonic() - start


def head(port, extra, body=b""):
    return (b"POST /dbservice HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/x-kalvento-rtc\r\n" % port) + extra + b"\r\n" + body


def closed_by_peer(sock):
    """Whether the service has closed the connection (after any answer it sent)."""
    sock.setblocking(False)
    try:
        while True:
            if sock.recv(4096) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), source_address=(source, 0))


def slow_clients(svc):
    session = svc.sign_in()
    check(session is not None, "sign-in before the slow clients")
    stop = threading.Event()
    # The strangers come from other addresses than the school office (the bound per
    # address would otherwise stop them first); together they pass MaxConnections=300, so
    # the service closes idle strangers to take the office's connections.
    trickles = []
    for _ in range(80):
        s = connect(svc.port, "127.0.0.2")
        s.sendall(b"POST /dbservice HTTP/1.1\r\n")
        trickles.append(s)
    idle = []
    for i in range(300):
        try:
            idle.append(connect(svc.port, f"127.0.0.{3 + i // 100}"))
        except OSError:
            break
    huge = []
    for _ in range(40):
        s = connect(svc.port, "127.0.0.6")
        s.sendall(head(svc.port, b"X-Kv-Session: %s\r\nContent-Length: 60000000\r\n"
                       % session.encode()))
        huge.append(s)

    def trickle():
        while not stop.is_set():
            for s in trickles:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            stop.wait(1.0)
    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1.5)
    start = time.monotonic()
    ok = all(svc.students(session, timeout=5) for _ in range(20))
    check(ok and time.monotonic() - start < 10,
          "signed-in calls are answered among 80 trickling, 300 idle and 40 huge-body connections"
          f" ({time.monotonic() - start:.2f} s for 20 calls)")
    fresh = svc.sign_in()
    check(fresh is not None, "a new sign-in gets through meanwhile")

    # The trickling connections have a total deadline (ReadTimeout=4): past it they are shut,
    # although each byte came well within any per-read timeout.
    time.sleep(6)
    closed = sum(closed_by_peer(s) for s in trickles)
    check(closed == len(trickles), f"trickling requests closed by their deadline ({closed} of "
                                   f"{len(trickles)})")
    stop.set()
    t.join()
    for s in trickles + idle + huge:
        s.close()


def connection_bounds(svc):
    # MaxConnectionsPerPeer=120 and MaxWaitingPerPeer=40 for this run: 40 connections beyond
    # the bound wait for room, the ones beyond those are refused at once.
    socks = []
    for _ in range(200):
        try:
            socks.append(connect(svc.port, "127.0.0.7"))
        except OSError:
            break
    time.sleep(0.5)
    closed = sum(closed_by_peer(s) for s in socks)
    check(closed >= 200 - 120 - 40, f"connections beyond the bound per peer and its waiting "
                                    f"line are closed ({closed})")
    for s in socks:
        s.close()


def framing(svc):
    body = request_body("SELECT", {"sql": "select 1"})
    n = len(body)
    cases = [
        ("announced 10 GB, nothing sent", b"Content-Length: 10000000000\r\n", b"", 413),
        ("two different Content-Length", b"Content-Length: %d\r\nContent-Length: %d\r\n"
         % (n, n + 1), body, 400),
        ("Content-Length +N", b"Content-Length: +%d\r\n" % n, body, 400),
        ("Content-Length N, N", b"Content-Length: %d, %d\r\n" % (n, n), body, 400),
        ("Transfer-Encoding with Content-Length",
         b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n" % n, body, 400),
        ("stranger announcing 1 MiB", b"Content-Length: 1048576\r\n", b"", 413),
    ]
    for what, extra, payload, expected in cases:
        status, seconds = raw(svc.port, head(svc.port, extra, payload), wait=3.0)
        check(status == expected and seconds < 1.5,
              f"{what}: {status} after {seconds:.2f} s (want {expected} at once)")


def zstd_frame(size=None, window_log=None):
    """A zstd frame that states `size` bytes of content (single segment: the window is the
    whole content) or asks for a window of 2^window_log bytes, followed by RLE blocks of
    zeros and no end."""
    if size is not None:
        header = bytes([0xE0]) + struct.pack("<Q", size)
    else:
        header = bytes([0x00, (window_log - 10) << 3])
    block = (2 | (131072 << 3)).to_bytes(3, "little") + b"\x00"
    return b"\x28\xb5\x2f\xfd" + header + block * 64


RSS_SCALE = 1.0  # memory bounds are multiplied by this (--rss-scale)


def memory(svc, report):
    session = svc.sign_in()
    zeros = 49_000_000
    many_ints = zstandard.ZstdCompressor(level=3).compress(
        b"\xa2\x64call\x66SUBMIT\x66params\xa1\x65Delta\x9a" + struct.pack(">I", zeros)
        + b"\x00" * zeros)
    # Frames that do not state their size: the decoder meets the bound while it works.
    unsized = zstandard.ZstdCompressor(level=3, write_content_size=False)
    many_ints_unsized = unsized.compress(
        b"\xa2\x64call\x66SUBMIT\x66params\xa1\x65Delta\x9a" + struct.pack(">I", zeros)
        + b"\x00" * zeros)
    dataset = cbor2.dumps(cbor2.CBORTag(TAG_DATASET, [[["f%d" % i, 3, 0, False]
                                                       for i in range(16)],
                                                      [[i] * 16 for i in range(300000)]]))
    submit = unsized.compress(cbor2.dumps({"call": "SUBMIT", "params": {
        "TBNAME": "zxxsxx", "KEYFIELDS": "", "Delta": [[1] * 300000, None]}})[:-1] + dataset)
    packer = zstandard.ZstdCompressor(level=3)
    text = packer.compress(b"\xa2\x64call\x66SELECT\x66params\xa1\x63sql\x7a"
                           + struct.pack(">I", 200 << 20) + b"x" * (200 << 20))
    title = packer.compress(b"\xa2\x64call\x68PRINTLOG\x66params\xa1\x65TITLE\x7a"
                            + struct.pack(">I", 200 << 20) + b"x" * (200 << 20))
    cases = [
        ("stranger: 49 million small integers", many_ints, None, 1),
        ("stranger: 200 MB text", text, None, 1),
        ("stranger: zstd frame stating 1 GiB", zstd_frame(size=1 << 30), None, 1),
        ("stranger: zstd frame asking a 1 GiB window", zstd_frame(window_log=30), None, 1),
        ("stranger: 49 million small integers, size not stated", many_ints_unsized, None, 1),
        ("signed in: 49 million small integers", many_ints, session, 64),
        ("signed in: 49 million small integers, size not stated", many_ints_unsized, session,
         64),
        ("signed in: SUBMIT of 300,000 rows x 16 integers, size not stated", submit, session,
         64),
        ("signed in: 200 MB text", text, session, 64),
        ("signed in: print record with a 200 MB title", title, session, 64),
        ("signed in: zstd frame stating 1 GiB", zstd_frame(size=1 << 30), session, 64),
        ("signed in: zstd frame asking a 1 GiB window", zstd_frame(window_log=30), session, 64),
    ]
    time.sleep(0.5)
    for what, body, sess, bound in cases:
        svc.peak_rss_reset()
        base = svc.peak_rss_mib()
        status, _, _ = svc.post(body, sess, timeout=120)
        grew = svc.peak_rss_mib() - base
        report.append((what, len(body), status, grew))
        bound *= RSS_SCALE
        check(status in (400, 413) and grew < bound,
              f"{what} ({len(body)} bytes): {status}, peak RSS +{grew:.1f} MiB (bound {bound})")


def guesses_at_once(svc):
    results = [None] * 64
    right = 60

    def attempt(i):
        results[i] = svc.sign_in("zx10002", "demo2023" if i == right else f"wrong{i}")
    threads = [threading.Thread(target=attempt, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(results[right] is None, "64 guesses at once: the right one is not reached")


def forged_log_lines(svc):
    forged = "SELECT\n2030-01-01T00:00:00.000Z session=ffffffff peer=10.0.0.1 call=FORGED"
    svc.post(request_body(forged, {}))
    svc.post(request_body("SELECT", {"sql": login_sql("x\n{\"event\":\"forged\"}", "x")}))
    time.sleep(0.5)
    with open(svc.log, encoding="utf-8", errors="replace") as f:
        calls = f.read()
    check("call=FORGED" not in calls and not any(line.startswith("2030-") for line in
                                                 calls.splitlines()),
          "a call name cannot forge a line of the call log")
    with open(svc.audit, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    check(all(json.loads(line).get("event") != "forged" for line in lines),
          "an account name cannot forge a line of the audit log")


def session_store(svc):
    # MaxSessionsPerPeer=50 for this run: the store keeps at most 50 of one address.
    first = svc.sign_in()
    for _ in range(60):
        svc.sign_in()
    status, _, _ = svc.post(request_body("SELECT", {"sql": "select 1"}), first)
    check(status == 401, f"the store keeps a bounded number of sessions per peer ({status})")


def reserve_for_signed_in(binary):
    """Strangers whose sign-ins are held by the back-off occupy workers; a quarter of the
    workers stay free for signed-in callers, so their calls are answered meanwhile."""
    folder = tempfile.mkdtemp(prefix="kv-hostile-reserve-")
    atexit.register(shutil.rmtree, folder, True)  # the service's files go with the run
    svc = Service(binary, folder, {"Threads": 4})
    try:
        session = svc.sign_in()
        check(session is not None, "sign-in before the held strangers")

        def stranger(password):
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30,
                                              source_address=("127.0.0.9", 0))
            conn.request("POST", "/dbservice", body=request_body(
                "SELECT", {"sql": login_sql("zx10003", password)}),
                headers={"Content-Type": "application/x-kalvento-rtc"})
            conn.getresponse().read()
            conn.close()
        for i in range(5):  # the account is locked for 2 s after these
            stranger(f"wrong{i}")
        held = [threading.Thread(target=stranger, args=(f"again{i}",)) for i in range(6)]
        for t in held:
            t.start()
        time.sleep(0.3)
        start = time.monotonic()
        ok = svc.students(session, timeout=10)
        took = time.monotonic() - start
        check(ok and took < 1.0, f"a signed-in call is answered while strangers hold the other "
                                 f"workers ({took:.2f} s)")
        for t in held:
            t.join()
    finally:
        svc.stop()


def tls_handshake_flood(binary):
    """TLS clients that hang up right after the handshake (half of them with a reset) cost
    their connections only: the service lives on and a sign-in beside them is answered."""
    import ssl
    folder = tempfile.mkdtemp(prefix="kv-hostile-tls-")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    svc = Service(binary, folder, {"TlsCertFile": cert, "TlsKeyFile": key})
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        def flood(n, reset):
            for _ in range(n):
                try:
                    raw_sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
                    tls = context.wrap_socket(raw_sock)
                    if reset:
                        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
                    tls.close()
                except OSError:
                    pass
        threads = [threading.Thread(target=flood, args=(50, i % 2 == 0)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        alive = svc.proc.poll() is None
        start = time.monotonic()
        ok = False
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, timeout=10,
                                               context=context)
            conn.request("POST", "/dbservice", body=request_body(
                "SELECT", {"sql": login_sql("zx10001", "demo2023")}),
                headers={"Content-Type": "application/x-kalvento-rtc"})
            ok = conn.getresponse().status == 200
            conn.close()
        except (OSError, http.client.HTTPException):
            pass
        took = time.monotonic() - start
        check(alive and ok and took < 5, f"200 TLS handshakes that hang up: service alive "
                                         f"({alive}), a sign-in after them {ok} in {took:.2f} s")
    finally:
        if svc.proc.poll() is None:
            svc.stop()
        import shutil
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    # A service built with AddressSanitizer holds freed memory in quarantine and shadows every
    # byte: its peak RSS grows by a multiple of what the request costs a release build.
    parser.add_argument("--rss-scale", type=float, default=1.0)
    args = parser.parse_args()
    global RSS_SCALE
    RSS_SCALE = args.rss_scale
    folder = tempfile.mkdtemp(prefix="kv-hostile-")
    atexit.register(shutil.rmtree, folder, True)  # the service's files go with the run
    svc = Service(args.service, folder, {"Threads": 16, "ReadTimeout": 4, "MaxConnections": 300,
                                         "MaxConnectionsPerPeer": 120,
                                         "MaxWaitingPerPeer": 40,
                                         "MaxSessionsPerPeer": 50})
    report = []
    try:
        # The guesses go last: they lock this address's sign-ins for a while.
        for part in (framing, memory, forged_log_lines, session_store, connection_bounds,
                     slow_clients, guesses_at_once):
            try:
                part(svc) if part is not memory else part(svc, report)
            except Exception as e:  # a part that breaks is a failure of its class
                check(False, f"{part.__name__} raised {e!r}")
    finally:
        svc.stop()
    for extra in (reserve_for_signed_in, tls_handshake_flood):
        try:
            extra(args.service)
        except Exception as e:
            check(False, f"{extra.__name__} raised {e!r}")
    print("worst requests, peak RSS growth of the service:")
    for what, size, status, grew in report:
        print(f"  {what}: {size} bytes, status {status}, +{grew:.1f} MiB")
    print(f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
