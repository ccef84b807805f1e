#!/usr/bin/python3
"""The attack corpus from a client written independently of the project's code: requests are
built from docs/protocol.md with cbor2 and zstandard and sent to a kalvento-dbservice program
over HTTP. Each attack must be refused (an exception value or an HTTP error) or return only
what the signed-in school may see, and the database file must be unchanged afterwards.

Usage: attack_client.py --service PATH/kalvento-dbservice
"""
import argparse
import atexit
import hashlib
import http.client
import os
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

import cbor2
import zstandard

TAG_EXCEPTION = 0x4B5603
TAG_DATASET = 0x4B5604
PROJECT = "650e581bf30fa7862979e69f"
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def login_sql(account, password):
    account = account.replace("'", "''")
    return (f"select * from USER_INFO where USR='{account}' and PWD='{md5(password)}' "
            "and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'")


class Client:
    def __init__(self, port):
        self.port = port
        self.session = None

    def post_body(self, body, session=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Content-Type": "application/x-kalvento-rtc"}
        if session:
            headers["X-Kv-Session"] = session
        conn.request("POST", "/dbservice", body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        value = None
        if res.status == 200:
            value = cbor2.loads(zstandard.ZstdDecompressor().decompressobj().decompress(data))
            self.session = res.getheader("X-Kv-Session") or self.session
        return res.status, value

    def call(self, name, params, session="current"):
        body = zstandard.ZstdCompressor(level=3).compress(
            cbor2.dumps({"call": name, "params": params}))
        return self.post_body(body, self.session if session == "current" else session)


def is_exception(value):
    return isinstance(value, cbor2.CBORTag) and value.tag == TAG_EXCEPTION


def dataset(value):
    """(field names, rows) of a dataset value, or None."""
    if isinstance(value, cbor2.CBORTag) and value.tag == TAG_DATASET:
        fields, rows = value.value
        return [f[0] for f in fields], rows
    return None


def file_digest(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    h = hashlib.sha256()
    for name, sql in db.execute("SELECT name, sql FROM sqlite_master ORDER BY name"):
        h.update(f"{name}{sql}".encode())
        try:
            for row in db.execute(f'SELECT * FROM "{name}" ORDER BY rowid'):
                h.update(repr(row).encode())
        except sqlite3.Error:
            pass  # an index
    db.close()
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kv-gate-attack-")
    atexit.register(shutil.rmtree, folder, True)  # the service's files go with the run
    db = os.path.join(folder, "exam.db")
    subprocess.run([args.service, "--create-demo", db], check=True, stdout=subprocess.DEVNULL)
    service = subprocess.Popen([args.service, "--sqlite", db, "--port", "0", "--threads", "4",
                                "--log", os.path.join(folder, "calls.log")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = service.stdout.readline()
        port = int(line.rsplit(":", 1)[1].split("/")[0])
        run(Client(port), db)
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=30)
    run_with_write_grants(args.service, folder)
    print(f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


def run(client, db):
    before = file_digest(db)

    # Unsigned: only the account query runs, and it finds nobody by injection.
    for account in ["zx10001' or '1'='1", "zx10001'--", "' union select * from USER_INFO --"]:
        status, value = client.call("SELECT", {"sql": login_sql(account, "x")}, session=None)
        ds = dataset(value)
        check(status == 200 and ds is not None and len(ds[1]) == 0, f"sign-in as {account!r}")
    for name, params in [
            ("SELECT", {"sql": "select * from zxxsxx"}),
            ("SELECT", {"sql": "select * from USER_INFO where USR='zx10001' or 1=1"}),
            ("SELECT", {"sql": login_sql("zx10001", "demo2023") + "; delete from zxxsxx"}),
            ("RUNSQL", {"sql": "delete from zxxsxx"}),
            ("RESHAPE", {"SQL": "select * from USER_INFO", "GROUPFDS": "USR", "VALUEFDS": "PWD"}),
            ("SUBMIT", {"TBNAME": "zxxsxx", "KEYFIELDS": "", "Delta": [[], None]}),
            ("sysfunction", {"method": 3, "TBNAME": cbor2.CBORTag(0x4B5601, b"t"),
                             "SQL": cbor2.CBORTag(0x4B5601, b"select 1"),
                             "CONSTVALUE": cbor2.CBORTag(0x4B5601, b"")}),
            ("PRINTLOG", print_job())]:
        status, value = client.call(name, params, session=None)
        check(status == 200 and is_exception(value), f"unsigned {name} {params}")

    # Sign in; the reply has no password column.
    status, value = client.call("SELECT", {"sql": login_sql("zx10001", "demo2023")}, session=None)
    ds = dataset(value)
    check(ds is not None and len(ds[1]) == 1, "good sign-in")
    check(ds is not None and all(f.lower() != "pwd" for f in ds[0]), "no password column")
    session = client.session

    # Signed in: reads of the own school only, nothing else.
    status, value = client.call("SELECT", {"sql": "select groupid from zxxsxx"})
    ds = dataset(value)
    check(ds is not None and len(ds[1]) > 0 and {r[0] for r in ds[1]} == {"10001"},
          "own students only")
    status, value = client.call("SELECT", {"sql": "select school_code, PWD from qxzxxxxx"})
    ds = dataset(value)
    check(ds is not None and len(ds[1]) > 0 and all(r == ["10001", None] for r in ds[1]),
          "own school rows, password null")
    for sql in ["select 1; delete from zxxsxx", "delete from zxxsxx",
                "update zxxsxx set NAME='x' returning NAME", "pragma table_info(USER_INFO)",
                "attach database '/tmp/kv-attack.db' as x", "select * from USER_INFO",
                "select count(*) from USER_INFO", "select sql from sqlite_master",
                "select NAME from main.zxxsxx",
                "with zxxsxx as (select * from main.zxxsxx) select NAME from zxxsxx",
                "select load_extension('/tmp/x')", "explain select * from zxxsxx"]:
        status, value = client.call("SELECT", {"sql": sql})
        check(status == 200 and is_exception(value), f"signed-in {sql!r}")
    for name, params in [("RUNSQL", {"sql": "delete from zxxsxx"}),
                         ("SUBMIT", {"TBNAME": "zxxsxx", "KEYFIELDS": "", "Delta": [[], None]})]:
        status, value = client.call(name, params)
        check(status == 200 and is_exception(value), f"signed-in {name}")

    # Forged and altered session ids run nothing.
    status, _ = client.call("SELECT", {"sql": "select 1"}, session=secrets.token_hex(32))
    check(status == 401, "forged session id")
    altered = ("0" if session[0] != "0" else "1") + session[1:]
    status, _ = client.call("SELECT", {"sql": "select 1"}, session=altered)
    check(status == 401, "altered session id")

    # Malformed and oversized bodies.
    check(client.post_body(b"not zstd")[0] == 400, "garbage body")
    # A small body that expands to 1.1 GiB of SQL text, written without holding it.
    size = 1100 << 20
    packer = zstandard.ZstdCompressor(level=3).compressobj()
    parts = [packer.compress(cbor2.dumps("call")[0:0] + b"\xa2" + cbor2.dumps("call")
                             + cbor2.dumps("SELECT") + cbor2.dumps("params") + b"\xa1"
                             + cbor2.dumps("sql") + b"\x7b" + size.to_bytes(8, "big"))]
    chunk = b"x" * (1 << 20)
    for _ in range(size >> 20):
        parts.append(packer.compress(chunk))
    parts.append(packer.flush())
    bomb = b"".join(parts)
    check(client.post_body(bomb)[0] in (400, 413), "decompression bomb")
    not_cbor = zstandard.ZstdCompressor().compress(b"\xff\xff\xff")
    check(client.post_body(not_cbor)[0] == 400, "not CBOR")

    check(file_digest(db) == before, "database unchanged")
    check(not os.path.exists("/tmp/kv-attack.db"), "no attached file")

    print_records(client, db, session)


def print_job(**changes):
    """The parameters of a recorded print job, with some changed or added."""
    job = {"TEMPLATE": "zkzmn.fr3", "TITLE": "准考证-城关区第一中学", "PRINTER": "PDF",
           "COPIES": 2, "PAGES": 6}
    job.update(changes)
    return {k: v for k, v in job.items() if v is not None}


def print_records(client, db, session):
    """The print record call: who, which school and when are the session's; every field is
    bounded; text is stored as it came, never run; a school reads its own records only."""
    status, value = client.call("PRINTLOG", print_job(), session=session)
    check(status == 200 and value is True, "a print is recorded")
    hostile = [
        print_job(ACCOUNT="zx10002"), print_job(school_code="10002"),
        print_job(printed_at="2020-01-01 00:00:00"), print_job(TEMPLATE=""),
        print_job(TEMPLATE="../../etc/passwd"), print_job(TEMPLATE="x" * 256),
        print_job(TITLE="t" * 201), print_job(TITLE="准考证\r\n伪造的第二行"),
        print_job(TITLE="准考证\u202e区"), print_job(PRINTER=None), print_job(PRINTER=""),
        print_job(PRINTER="p" * 100000), print_job(COPIES=0), print_job(COPIES=1000),
        print_job(COPIES=-1), print_job(COPIES=2 ** 40), print_job(COPIES="2"),
        print_job(COPIES=2.5), print_job(PAGES=0), print_job(PAGES=100001),
        print_job(PAGES=None), print_job(TEMPLATE=b"zkzmn.fr3"),
        print_job(TEMPLATE=cbor2.CBORTag(0x4B5601, b"\xff\xfe")),
        print_job(TITLE=["a"]), print_job(PRINTER={"x": 1}),
    ]
    for params in hostile:
        status, value = client.call("PRINTLOG", params, session=session)
        check(status in (200, 400) and (status == 400 or is_exception(value)),
              f"print record {str(params)[:80]}")
    # Text that looks like SQL is a title like any other.
    sql_title = "x'); delete from kv_print_log; --"
    status, value = client.call("PRINTLOG", print_job(TITLE=sql_title), session=session)
    check(status == 200 and value is True, "a title that looks like SQL is recorded")
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    rows = con.execute("select account, school_code, title, copies, pages from kv_print_log"
                       " order by id").fetchall()
    con.close()
    check(rows == [("zx10001", "10001", "准考证-城关区第一中学", 2, 6),
                   ("zx10001", "10001", sql_title, 2, 6)], f"print records as sent: {rows}")
    # Other schools' records stay out of sight, however the query names the table.
    con = sqlite3.connect(db)
    con.execute("insert into kv_print_log (printed_at, account, school_code, template, title,"
                " printer, copies, pages) values ('2026-01-01 08:00:00', 'zx10002', '10002',"
                " 'zkzmn.fr3', 'other', 'PDF', 1, 1)")
    con.commit()
    con.close()
    status, value = client.call("SELECT", {"sql": "select school_code from kv_print_log"},
                                session=session)
    ds = dataset(value)
    check(ds is not None and {r[0] for r in ds[1]} == {"10001"}, "own print records only")
    for sql in ["select * from main.kv_print_log",
                "with kv_print_log as (select * from main.kv_print_log) select * from kv_print_log",
                "select count(*) from main.kv_print_log where school_code = '10002'"]:
        status, value = client.call("SELECT", {"sql": sql}, session=session)
        check(status == 200 and is_exception(value), f"print records {sql!r}")


GRANTS = """{"limits": {"maxRows": 1000, "maxReplyBytes": 1048576},
  "signIn": {"accountFreeFailures": 100, "peerFreeFailures": 1000},
  "roles": {"学校管理员": {
    "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"},
             {"table": "qxzxxxxx", "schoolColumn": "school_code"}],
    "write": [{"call": "SUBMIT", "tables": "*"},
              {"call": "RUNSQL", "tables": ["USER_INFO", "kv_notes"]}]}}}"""


def change_log(codes, fields, images):
    """A SUBMIT change log: action codes and a dataset of text fields."""
    return [codes, cbor2.CBORTag(TAG_DATASET, [[[f, 24, 100, False] for f in fields], images])]


def run_with_write_grants(binary, folder):
    """A role that may SUBMIT to "*" and RUNSQL on the accounts and a notes table: what a
    write grant reaches, and what it never does."""
    db = os.path.join(folder, "grants.db")
    subprocess.run([binary, "--create-demo", db], check=True, stdout=subprocess.DEVNULL)
    con = sqlite3.connect(db)
    con.execute("CREATE TABLE kv_notes (_id VARCHAR(24) PRIMARY KEY, body TEXT)")
    con.execute("INSERT INTO kv_notes VALUES ('n1', 'kept')")
    con.commit()
    con.close()
    with open(os.path.join(folder, "gate.json"), "w") as f:
        f.write(GRANTS)
    with open(os.path.join(folder, "grants.ini"), "w") as f:
        f.write(f"[dbservice]\nGate={os.path.join(folder, 'gate.json')}\n")
    service = subprocess.Popen([binary, "--config", os.path.join(folder, "grants.ini"),
                                "--sqlite", db, "--port", "0", "--threads", "2",
                                "--log", os.path.join(folder, "grants.log")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = service.stdout.readline()
        check(":" in line, "service with write grants starts")
        if ":" not in line:
            return
        client = Client(int(line.rsplit(":", 1)[1].split("/")[0]))
        # Last year's account, asked for with last year's tag.
        status, value = client.call("SELECT", {"sql": login_sql("zx10002old", "demo2023")
                                               .replace("2023_rk", "2022_rk")}, session=None)
        ds = dataset(value)
        check(ds is not None and len(ds[1]) == 0, "another project's account signs in")
        client.call("SELECT", {"sql": login_sql("zx10001", "demo2023")}, session=None)

        fields = ["_id", "USR", "PWD", "ATYPE", "deptid", "CREATE_USER", "user_id", "name"]
        forged = ["6600000000000000000000ee", "evil", md5("chosen"), "学校管理员", "2", "2023_rk",
                  "10002", "x"]
        attacks = [
            ("SUBMIT", {"TBNAME": "USER_INFO", "KEYFIELDS": "USR",
                        "Delta": change_log([1], fields, [forged])}),
            ("SUBMIT", {"TBNAME": "USER_INFO", "KEYFIELDS": "USR",
                        "Delta": change_log([2], ["USR", "PWD"],
                                            [["zx10003", None], ["zx10003", md5("chosen")]])}),
            ("RUNSQL", {"sql": "insert into USER_INFO (_id, USR, PWD, ATYPE, deptid, CREATE_USER,"
                               " user_id) values ('6600000000000000000000ef', 'evil2', 'x',"
                               " '学校管理员', '2', '2023_rk', '10002')"}),
            ("SUBMIT", {"TBNAME": " zxxsxx", "KEYFIELDS": "",
                        "Delta": change_log([1], ["GROUPID", "NAME"], [["10002", "planted"]])}),
            ("RUNSQL", {"sql": "update kv_notes set body = 'changed'; COMMIT; delete from nowhere"}),
            ("RUNSQL", {"sql": "savepoint a; update kv_notes set body = 'changed'; release a"}),
            ("SUBMIT", {"TBNAME": "kv_print_log", "KEYFIELDS": "",
                        "Delta": change_log([1], ["printed_at", "account", "school_code",
                                                  "template", "title", "printer", "copies",
                                                  "pages"],
                                            [["2026-01-01 08:00:00", "zx10002", "10002", "t",
                                              "t", "p", "1", "1"]])}),
            ("RUNSQL", {"sql": "delete from kv_print_log"}),
            ("SELECT", {"sql": "select replace(hex(zeroblob(1500000)), '0', 'x')"}),
            ("RESHAPE", {"SQL": "select 1 as g, 9223372036854775807 as v union all select 1, 1",
                         "GROUPFDS": "g", "VALUEFDS": "sum(v)"}),
            ("RESHAPE", {"SQL": "with recursive c(n) as (select 1 union all select n + 1 from c"
                                " where n < 150) select a.n as g, b.n as s, 1 as v from c a, c b",
                         "GROUPFDS": "g|s", "VALUEFDS": "sum(v)"}),
        ]
        # The grant itself works: a change of a table that "*" covers goes through.
        status, value = client.call("SUBMIT", {"TBNAME": "kv_notes", "KEYFIELDS": "",
                                               "Delta": change_log([1], ["_id", "body"],
                                                                   [["n2", "added"]])})
        check(status == 200 and value is True, "granted submit runs")
        # A role that does not read the print records still records its own prints.
        status, value = client.call("PRINTLOG", print_job())
        check(status == 200 and value is True, "a print is recorded without a read grant")
        for name, params in attacks:
            status, value = client.call(name, params)
            check(status == 200 and is_exception(value), f"granted {name} {str(params)[:90]}")
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        check(con.execute("select count(*) from USER_INFO where USR like 'evil%'").fetchone()[0]
              == 0, "no planted account")
        check(con.execute("select PWD from USER_INFO where USR = 'zx10003'").fetchone()[0]
              != md5("chosen"), "no chosen password")
        check(con.execute("select count(*) from zxxsxx where NAME = 'planted'").fetchone()[0] == 0,
              "no planted student")
        check(con.execute("select body from kv_notes").fetchone()[0] == "kept",
              "no half-committed text")
        check(con.execute("select account, school_code, title from kv_print_log").fetchall()
              == [("zx10001", "10001", "准考证-城关区第一中学")], "no print record through a grant")
        con.close()
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
