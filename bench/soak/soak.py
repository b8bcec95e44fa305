#!/usr/bin/env python3
"""The soak run's driver, started by run.sh inside the run's own network
namespace under an account of no privilege.

It starts the development broker and zevra-api on files in the tree, loads
them from several sides at once, kills one of the two with SIGKILL every 10
to 30 s (--kill-every) at a random moment and starts it again, and at the end checks that
nothing that was answered was lost:

  - every answered broker call has its line in the broker's audit log, and
    every line of the log parses;
  - the database passes PRAGMA integrity_check and foreign_key_check;
  - the audit trail's ids only grow and no row seen once ever changed;
  - every session whose sign-in was answered still works, unless a
    sign-out of it, or a change of its account's password from another
    session, was answered (then it must not);
  - no answer was a 5xx other than a 502 or 503 from a route that needs
    the broker while the broker was down.

The last line is "soak: every check held" (exit 0) or "soak: N checks
failed" (exit 1).
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

PORT = 8080
FIRST_PASSWORD = "zevra"
# The routes that need the broker, and answer 502 or 503 while it is down.
BROKER_ROUTES = ("/api/broker/ping", "/api/broker/verbs", "/api/health")


class Run:
    def __init__(self, args):
        self.args = args
        self.tree = args.tree
        self.server = args.server
        self.deadline = time.monotonic() + args.seconds
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {k: 0 for k in (
            "requests", "answered", "unanswered", "kills_broker", "kills_api", "signins", "signouts",
            "password_changes", "broker_calls", "broker_answered", "api_broker_answered", "slow_clients",
            "malformed_clients", "accepted_502_503")}
        self.broker_ids = set()      # request ids of answered broker calls
        self.sessions = {}           # cookie -> [user, csrf, signed_out_answered]
        self.bad_5xx = []            # (path, status, when)
        self.down = []               # broker down windows: [from, to]
        self.malformed_wrong = []
        self.audit_seen = {}         # audit row id -> row text
        self.audit_faults = []
        self.start_failures = []
        self.procs = {}
        self.proc_lock = threading.Lock()

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def left(self):
        return self.deadline - time.monotonic()

    # ---- the programs ----

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def write_configs(self):
        for d in ("run", "run/log", "run/modules", "run/web", "run/db"):
            os.makedirs(self.path(d), exist_ok=True)
        with open(self.path("run/web/index.html"), "w") as f:
            f.write("<!doctype html><title>zevra</title>")
        run = self.path("run")
        # Every file and directory the broker keeps or makes, in the run's
        # tree: the list the tests and scripts/run take theirs from. An
        # account of no privilege cannot make /var/db/zevra or write /etc.
        paths = broker_paths(self.args.paths, run)
        for key, path in paths.items():
            os.makedirs(path if key.endswith("_dir") else os.path.dirname(path), exist_ok=True)
        with open(self.path("run/broker.conf"), "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in paths.items()))
            f.write(f"""allow_unprivileged_broker = yes
broker_socket = {run}/broker.sock
broker_audit_log = {run}/log/broker-audit.log
broker_callers = {os.getuid()}:core
module_dir = {run}/modules
log_dir = {run}/log
dnsmasq_log = {run}/log/dnsmasq.log
ssh_accounts = no
os_updates = no
modules_catch_up = no
""")
        with open(self.path("run/api.conf"), "w") as f:
            f.write(f"""dev = yes
listen = {self.server}:{PORT}
db = {run}/db/zevra.db
broker_socket = {run}/broker.sock
module_dir = {run}/modules
web_dir = {run}/web
owners_dir = {run}/owners
blocklist_dir = {paths["blocklist_dir"]}
upgrade_dir = {paths["upgrade_dir"]}
""")

    def start(self, name):
        if name == "broker":
            argv = [self.path("zevra-brokerd"), "-f", self.path("run/broker.conf")]
        else:
            argv = [self.path("zevra-api"), "-f", self.path("run/api.conf")]
        log = open(self.path("run/log", name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        with self.proc_lock:
            self.procs[name] = p
        until = time.monotonic() + 30
        while time.monotonic() < until:
            if p.poll() is not None:
                raise SystemExit(f"soak: {name} ended at start with status {p.returncode}")
            if self.ready(name):
                return
            time.sleep(0.05)
        raise SystemExit(f"soak: {name} did not come up")

    def ready(self, name):
        try:
            if name == "broker":
                c = BrokerConn(self.path("run/broker.sock"))
                ok = c.call("core.ping", "soak-ready-%d" % random.getrandbits(32)) is not None
                c.close()
                return ok
            conn = http.client.HTTPConnection(self.server, PORT, timeout=2)
            conn.request("GET", "/api/health")
            conn.getresponse().read()
            conn.close()
            return True
        except OSError:
            return False
        except http.client.HTTPException:
            return False

    def kill(self, name):
        with self.proc_lock:
            p = self.procs[name]
        p.send_signal(signal.SIGKILL)
        p.wait()

    def make_users(self, n):
        subprocess.run([self.path("zevra-devaccount"), "-db", self.path("run/db/zevra.db")], check=True,
                       stdout=subprocess.DEVNULL)
        db = sqlite3.connect(self.path("run/db/zevra.db"))
        cols = [r[1] for r in db.execute("PRAGMA table_info(users)") if r[1] not in ("id", "username")]
        names = ["soak%d" % i for i in range(n)]
        with db:
            for u in names:
                db.execute(f"INSERT INTO users (username, {', '.join(cols)}) "
                           f"SELECT ?, {', '.join(cols)} FROM users WHERE username = 'admin'", (u,))
                db.execute("INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.role_id FROM users u, "
                           "user_roles r JOIN users a ON a.id = r.user_id AND a.username = 'admin' "
                           "WHERE u.username = ?", (u,))
        db.close()
        return names

    # ---- the load ----

    def http(self, conn_box, method, path, body=None, headers=None, source=None, broker_route=False):
        """One request on a kept-alive connection; the status and the
        answer, or None when nothing was answered."""
        self.count("requests")
        started = time.monotonic()
        for attempt in (0, 1):
            if conn_box[0] is None:
                conn_box[0] = http.client.HTTPConnection(self.server, PORT, timeout=15,
                                                         source_address=(source, 0) if source else None)
            try:
                h = dict(headers or {})
                data = None
                if body is not None:
                    data = json.dumps(body).encode()
                    h["Content-Type"] = "application/json"
                conn_box[0].request(method, path, body=data, headers=h)
                resp = conn_box[0].getresponse()
                text = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    conn_box[0].close()
                    conn_box[0] = None
                break
            except (OSError, http.client.HTTPException):
                if conn_box[0] is not None:
                    conn_box[0].close()
                conn_box[0] = None
                # A kept-alive connection the server closed before this
                # request: once more on a new one.
                if attempt == 0 and time.monotonic() - started < 1:
                    continue
                self.count("unanswered")
                return None, None
        self.count("answered")
        ended = time.monotonic()
        if resp.status >= 500:
            if resp.status in (502, 503) and broker_route and self.broker_was_down(started, ended):
                self.count("accepted_502_503")
            else:
                with self.lock:
                    self.bad_5xx.append((method + " " + path, resp.status, round(ended - self.t0, 1)))
        return resp, text

    def broker_was_down(self, started, ended):
        with self.lock:
            windows = [list(w) for w in self.down]
        for w in windows:
            to = w[1] if w[1] is not None else float("inf")
            if started <= to + 2 and ended >= w[0]:
                return True
        return False

    def user_loop(self, user, source):
        box = [None]
        password = FIRST_PASSWORD
        maybe = None  # a new password whose change was not answered
        rnd = random.Random(user)
        while not self.stop.is_set():
            tried = [password] + ([maybe] if maybe else [])
            session = None
            for pw in tried:
                resp, text = self.http(box, "POST", "/api/session", {"username": user, "password": pw}, source=source)
                if resp is None:
                    break
                if resp.status == 200:
                    password, maybe = pw, None
                    session = (resp, text)
                    break
            if session is None:
                time.sleep(0.2)
                continue
            resp, text = session
            self.count("signins")
            cookie = resp.getheader("Set-Cookie", "").split(";")[0]
            csrf = json.loads(text).get("csrf", "")
            with self.lock:
                self.sessions[cookie] = [user, csrf, False]
            hdr = {"Cookie": cookie, "X-CSRF-Token": csrf}
            if password == FIRST_PASSWORD:
                password, maybe = self.change_password(box, hdr, source, user, password)
            for _ in range(rnd.randint(2, 8)):
                if self.stop.is_set():
                    return
                path = rnd.choice(["/api/session", "/api/health", "/api/broker/verbs"])
                self.http(box, "GET", path, headers=hdr, source=source, broker_route=path in BROKER_ROUTES)
                if rnd.random() < 0.3:
                    r, _ = self.http(box, "POST", "/api/broker/ping", {}, headers=hdr, source=source,
                                     broker_route=True)
                    if r is not None and r.status == 200 and r.getheader("X-Request-Id"):
                        self.count("api_broker_answered")
                        with self.lock:
                            self.broker_ids.add(r.getheader("X-Request-Id"))
            if rnd.random() < 0.25:
                password, maybe = self.change_password(box, hdr, source, user, password)
            # Some sessions are left open: they must still work at the end.
            if rnd.random() < 0.7:
                r, _ = self.http(box, "DELETE", "/api/session", headers=hdr, source=source)
                if r is not None and r.status == 200:
                    self.count("signouts")
                    with self.lock:
                        self.sessions[cookie][2] = True

    def change_password(self, box, hdr, source, user, current):
        """The password to sign in with next, and another that may hold when
        the change was not answered."""
        nxt = "soak-%s-%d" % (user, random.getrandbits(40))
        r, _ = self.http(box, "POST", "/api/session/password", {"current": current, "new": nxt}, headers=hdr,
                         source=source)
        if r is None:
            # The change may have been made: the account's other sessions
            # may have ended with it.
            self.end_other_sessions(user, hdr["Cookie"], None)
            return current, nxt
        if r.status == 200:
            self.count("password_changes")
            self.end_other_sessions(user, hdr["Cookie"], True)
            return nxt, None
        return current, None

    def end_other_sessions(self, user, cookie, ended):
        """A password change signs the account out everywhere but the
        session making it: ended True, they must no longer work; None, they
        may or may not."""
        with self.lock:
            for other, entry in self.sessions.items():
                if other != cookie and entry[0] == user and entry[2] is False:
                    entry[2] = ended

    def broker_caller(self, n):
        conn = None
        seq = 0
        verbs = ["core.ping", "core.version", "core.verbs"]
        while not self.stop.is_set():
            if conn is None:
                try:
                    conn = BrokerConn(self.path("run/broker.sock"))
                except OSError:
                    time.sleep(0.1)
                    continue
            seq += 1
            rid = "soak-c%d-%d" % (n, seq)
            self.count("broker_calls")
            try:
                answer = conn.call(random.choice(verbs), rid)
            except OSError:
                answer = None
            if answer is None:
                conn.close()
                conn = None
                continue
            self.count("broker_answered")
            with self.lock:
                self.broker_ids.add(rid)
            # Busy, but not so busy that the audit log outgrows the tree.
            time.sleep(0.002)

    def slow_client(self, source):
        """Sends a header a byte at a time; the server must let it go."""
        while not self.stop.is_set():
            self.count("slow_clients")
            try:
                s = socket.create_connection((self.server, PORT), timeout=5, source_address=(source, 0))
                for b in b"GET /api/session HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200:
                    if self.stop.is_set():
                        break
                    s.sendall(bytes([b]))
                    time.sleep(0.5)
                s.close()
            except OSError:
                time.sleep(0.2)

    def malformed_client(self, source):
        """Garbage, huge headers and framings that could hide a request:
        each must get a refusal, never a handler's answer."""
        cases = [
            (b"GARBAGE\r\n\r\n", (400,)),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"h" * (2 << 20) + b"\r\n\r\n", (431, 400)),
            (b"POST /api/session HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
             b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", (501,)),
            (b"POST /api/session HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
             (400,)),
            (b"POST /api/session HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
             (400,)),
            (bytes(random.getrandbits(8) for _ in range(64)) + b"\r\n\r\n", (400, 505, 431)),
        ]
        while not self.stop.is_set():
            data, want = random.choice(cases)
            self.count("malformed_clients")
            try:
                s = socket.create_connection((self.server, PORT), timeout=10, source_address=(source, 0))
                try:
                    s.sendall(data)
                except OSError:
                    pass  # the server may refuse before taking it all
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                s.close()
            except OSError:
                time.sleep(0.2)
                continue
            if not got:
                continue  # the program was killed under it
            status = int(got[9:12]) if got[:5] == b"HTTP/" and got[9:12].isdigit() else 0
            answers = got.count(b"\r\nHTTP/1.") + 1
            if status not in want or answers != 1:
                with self.lock:
                    self.malformed_wrong.append((data[:60], got[:80]))
            time.sleep(0.05)

    def killer(self):
        try:
            self.kill_now_and_then()
        except SystemExit as e:
            with self.lock:
                self.start_failures.append(str(e))
            self.stop.set()

    def kill_now_and_then(self):
        rnd = random.Random()
        while True:
            wait = rnd.uniform(*self.args.kill_every)
            if self.left() < wait + 5:
                return
            if self.stop.wait(wait):
                return
            name = rnd.choice(["broker", "api"])
            if name == "broker":
                with self.lock:
                    self.down.append([time.monotonic(), None])
            self.kill(name)
            self.count("kills_" + name)
            self.start(name)
            if name == "broker":
                with self.lock:
                    self.down[-1][1] = time.monotonic()

    def watch_audit(self):
        """Reads the audit trail now and then: ids only grow, and a row seen
        once never changes."""
        while not self.stop.wait(3):
            self.read_audit()

    def read_audit(self):
        try:
            db = sqlite3.connect("file:%s?mode=ro" % self.path("run/db/zevra.db"), uri=True, timeout=10)
            rows = db.execute("SELECT id, ts, tier, actor, actor_id, action, target, result, detail, remote_addr, "
                              "request_id FROM audit ORDER BY id").fetchall()
            db.close()
        except sqlite3.Error as e:
            with self.lock:
                self.audit_faults.append("read: %s" % e)
            return
        with self.lock:
            top = max(self.audit_seen) if self.audit_seen else 0
            ids = {r[0] for r in rows}
            for rid, text in self.audit_seen.items():
                if rid not in ids:
                    self.audit_faults.append("row %d is gone" % rid)
            for r in rows:
                text = repr(r[1:])
                if r[0] in self.audit_seen:
                    if self.audit_seen[r[0]] != text:
                        self.audit_faults.append("row %d changed" % r[0])
                elif r[0] < top:
                    self.audit_faults.append("row %d appeared below %d" % (r[0], top))
                self.audit_seen[r[0]] = text

    # ---- the run ----

    def main(self):
        self.t0 = time.monotonic()
        self.write_configs()
        users = self.make_users(len(self.args.clients))
        self.start("broker")
        self.start("api")
        threads = []
        for user, source in zip(users, self.args.clients):
            threads.append(threading.Thread(target=self.user_loop, args=(user, source)))
        for n in range(3):
            threads.append(threading.Thread(target=self.broker_caller, args=(n,)))
        threads.append(threading.Thread(target=self.slow_client, args=(self.args.clients[0],)))
        threads.append(threading.Thread(target=self.slow_client, args=(self.args.clients[1],)))
        threads.append(threading.Thread(target=self.malformed_client, args=(self.args.clients[2],)))
        threads.append(threading.Thread(target=self.malformed_client, args=(self.args.clients[3],)))
        threads.append(threading.Thread(target=self.watch_audit))
        killer = threading.Thread(target=self.killer)
        for t in threads:
            t.start()
        killer.start()
        try:
            while self.left() > 0 and not self.stop.is_set():
                time.sleep(min(1, max(self.left(), 0)))
        finally:
            self.stop.set()
            killer.join()
            for t in threads:
                t.join()
        failed = report("programs: started again after every kill", not self.start_failures,
                        "; ".join(self.start_failures))
        failed += self.check()
        for name in ("api", "broker"):
            with self.proc_lock:
                p = self.procs.get(name)
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        failed += self.check_database()
        print("soak: %d checks failed" % failed if failed else "soak: every check held")
        return 1 if failed else 0

    def check(self):
        """The checks that need the programs running."""
        failed = 0
        c = self.counts
        print("soak: %d s, %d requests (%d answered, %d unanswered), kills: broker %d, api %d" % (
            self.args.seconds, c["requests"], c["answered"], c["unanswered"], c["kills_broker"], c["kills_api"]))
        print("soak: sign-ins %d, sign-outs %d, password changes %d, broker calls %d (%d answered; %d through "
              "the api), slow clients %d, malformed %d" % (
                  c["signins"], c["signouts"], c["password_changes"], c["broker_calls"], c["broker_answered"],
                  c["api_broker_answered"], c["slow_clients"], c["malformed_clients"]))

        # Broker audit: every answered call has its line, every line parses.
        lines, bad, ids = 0, 0, set()
        with open(self.path("run/log/broker-audit.log"), "rb") as f:
            for raw in f:
                lines += 1
                try:
                    rec = json.loads(raw)
                    ids.add(rec.get("request_id", ""))
                except ValueError:
                    bad += 1
        missing = sorted(self.broker_ids - ids)
        failed += report("broker audit log: %d lines, every one parses" % lines, bad == 0,
                         "%d lines do not parse" % bad)
        failed += report("broker audit log: all %d answered calls have their line" % len(self.broker_ids),
                         not missing, "%d missing, as %s" % (len(missing), missing[:5]))

        # Sessions.
        box = [None]
        with self.lock:
            sessions = dict(self.sessions)
        lost, alive_after_out = [], []
        for cookie, (user, csrf, out) in sessions.items():
            if out is None:
                continue
            r, _ = self.http(box, "GET", "/api/session", headers={"Cookie": cookie})
            works = r is not None and r.status == 200
            if not out and not works:
                lost.append((user, r.status if r is not None else None))
            if out and works:
                alive_after_out.append(user)
        failed += report("sessions: %d answered sign-ins, %d signed out; the rest still work" % (
            len(sessions), sum(1 for s in sessions.values() if s[2] is True)), not lost,
            "%d lost, as %s" % (len(lost), lost[:5]))
        failed += report("sessions: none whose sign-out, or its account's password change, was answered still works",
                         not alive_after_out,
                         "%d still work" % len(alive_after_out))

        failed += report("answers: no 5xx but 502/503 while the broker was down (%d of those)" % c[
            "accepted_502_503"], not self.bad_5xx, "%d others, as %s" % (len(self.bad_5xx), self.bad_5xx[:5]))
        failed += report("malformed clients: each refused alone, nothing more answered", not self.malformed_wrong,
                         "%d wrong, as %s" % (len(self.malformed_wrong), self.malformed_wrong[:3]))
        self.read_audit()
        failed += report("audit trail: %d rows, ids only grow, no row changed" % len(self.audit_seen),
                         not self.audit_faults, "; ".join(self.audit_faults[:5]))
        return failed

    def check_database(self):
        db = sqlite3.connect(self.path("run/db/zevra.db"))
        integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
        fk = db.execute("PRAGMA foreign_key_check").fetchall()
        users = db.execute("SELECT count(*) FROM users").fetchone()[0]
        db.close()
        failed = report("database: integrity_check", integrity == ["ok"], "; ".join(integrity[:5]))
        failed += report("database: foreign_key_check (%d users)" % users, not fk, "%d rows" % len(fk))
        return failed


def report(what, ok, why):
    print("soak: %-70s %s" % (what, "held" if ok else "FAILED: " + why))
    return 0 if ok else 1


class BrokerConn:
    """One connection to the broker socket, speaking its frames."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(15)
        self.s.connect(path)
        self.seq = 0

    def call(self, verb, request_id):
        self.seq += 1
        body = json.dumps({"id": str(self.seq), "verb": verb,
                           "actor": {"user": "soak", "user_id": 0, "request_id": request_id}}).encode()
        self.s.sendall(struct.pack(">I", len(body)) + body)
        head = self.read(4)
        if head is None:
            return None
        n = struct.unpack(">I", head)[0]
        data = self.read(n)
        return None if data is None else json.loads(data)

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def close(self):
        self.s.close()


def broker_paths(list_file, root):
    """The broker's paths of scripts/broker-paths.list, under root."""
    paths = {}
    with open(list_file) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or fields[0].startswith("#"):
                continue
            paths[fields[0]] = os.path.join(root, fields[1])
    return paths


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--tree", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--clients", type=lambda s: s.split(","), required=True)
    p.add_argument("--kill-every", type=lambda s: tuple(float(x) for x in s.split("-", 1)), default=(10, 30),
                   help="the seconds between two kills, drawn from MIN-MAX")
    p.add_argument("--paths", required=True, help="the list of the broker's paths (scripts/broker-paths.list)")
    args = p.parse_args()
    run = Run(args)
    try:
        code = run.main()
    finally:
        with run.proc_lock:
            procs = list(run.procs.values())
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    sys.exit(code)


if __name__ == "__main__":
    main()
