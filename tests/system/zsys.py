"""The container of the system test and of make run-system: a Debian 12 root
made once with mmdebstrap and kept under build/, copied fresh for each run,
booted with systemd-nspawn in a network namespace of its own, with one veth
link to a LAN client namespace and one to a WAN namespace that serves a web
page, a blocklist and DNS answers of its own.

Nothing here changes the machine's own network namespace: every link is
made inside the namespaces this module makes, and they are removed again.
"""
import base64
import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SUITE = "bookworm"
# What a fresh Debian 12 machine has before the package comes: systemd as
# init and the system bus.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "iproute2", "ca-certificates"]

WAN_HOST = "203.0.113.1"  # the WAN namespace: web page, blocklist, DNS
WAN_ADDR = "203.0.113.2"  # the container's uplink address
LAN_ADDR = "192.168.50.1"  # the LAN port's address once Router is on
PUBLIC_RESOLVERS = ["1.1.1.1", "9.9.9.9"]
PAGE_TEXT = "the page from the WAN side"
# The address the WAN side's names answer, where its web page is served too:
# a public one, since a resolver holds back answers of the private and the
# documentation ranges (the uplink's own among them) as rebinding.
WEB_ADDR = "198.18.0.80"
# The names the WAN side answers, all with WEB_ADDR.
WAN_NAMES = ["www.example.org", "ads.example.org", "news.example.org"]
BLOCKED_NAME = "ads.example.org"
# A name of the internet that the WAN side answers with an address inside
# the household's network, as a rebinding page's name server does.
REBIND_NAME = "printer.example.net"
REBIND_ADDR = "192.168.50.7"
# The settings the test's machines add to the package's configuration: the
# nightly Debian updates start only when a step asks for them, as on a
# developer's machine, since a machine booted inside its nightly slot would
# start them at once and hold the installer while apt waits for mirrors
# there is no way to.
TEST_SETTINGS = "os_updates = no\n"
# The variable naming the time of day (UTC, HH:MM) the programs' clock reads
# at the start of a run, for a run at an hour other than the machine's own:
# ZEVRA_SYSTEM_CLOCK=05:00 runs the test inside the nightly slot of the
# machine called zevra-box.
CLOCK_VARIABLE = "ZEVRA_SYSTEM_CLOCK"


class Skip(Exception):
    """The system cannot be booted here; the text says why."""


def log(msg):
    print(f"system: {msg}", flush=True)


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, text=True, **kw)


def out(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw).stdout


def preflight():
    """Raises Skip when the container cannot run on this machine."""
    if os.geteuid() != 0:
        raise Skip("needs root (systemd-nspawn, network namespaces)")
    for tool in ["systemd-nspawn", "mmdebstrap", "nsenter", "ip", "busybox", "dpkg-deb"]:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed (scripts/setup installs it)")
    probe = f"zsysprobe{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        raise Skip("cannot make a network namespace here")
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)


def deb_depends(deb):
    """The package names the .deb depends on (first of each alternative)."""
    names = []
    for field in out(["dpkg-deb", "-f", deb, "Depends"]).split(","):
        name = field.split("|")[0].strip().split(" ")[0].split(":")[0]
        if name:
            names.append(name)
    return names


def cached_root(cache_dir, packages):
    """The Debian root for these packages, made once and kept by their hash."""
    pkgs = sorted(set(packages))
    key = hashlib.sha256((SUITE + "\n" + "\n".join(pkgs)).encode()).hexdigest()[:16]
    root = os.path.join(cache_dir, key)
    if os.path.isdir(os.path.join(root, "etc")):
        return root
    os.makedirs(cache_dir, exist_ok=True)
    tmp = root + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    log(f"making the Debian {SUITE} root {root} with {len(pkgs)} packages (once)")
    run(["mmdebstrap", "--quiet", "--variant=minbase", "--include=" + ",".join(pkgs), SUITE, tmp])
    with open(os.path.join(tmp, "zevra-root-packages"), "w") as f:
        f.write("\n".join(pkgs) + "\n")
    os.rename(tmp, root)
    return root


def clock_offset(now=None):
    """The seconds from now to the next time of day the clock variable
    names (0 up to a day, so that what the programs date lies ahead of the
    clients outside), or None when it names none."""
    wanted = os.environ.get(CLOCK_VARIABLE, "").strip()
    if not wanted:
        return None
    try:
        hour, minute = (int(x) for x in wanted.split(":"))
        if not (0 <= hour < 24 and 0 <= minute < 60):
            raise ValueError
    except ValueError:
        raise SystemExit(f"{CLOCK_VARIABLE}={wanted!r}: give the time of day as HH:MM (UTC)")
    now = time.time() if now is None else now
    return int((hour * 3600 + minute * 60 - int(now) % 86400) % 86400)


def root_packages(packages):
    """The packages of the root: with the clock variable set, Debian's
    libfaketime too."""
    return list(packages) + (["libfaketime"] if clock_offset() is not None else [])


def fresh_copy(cached, dest):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    run(["cp", "-a", "--reflink=auto", cached, dest])


def prepare_root(root, deb, conf, name="zevra-box", address=f"{WAN_ADDR}/24", gateway=WAN_HOST):
    """The machine's own settings before its first boot: a name, the uplink
    and its name server, the package ready to install and the configuration
    it will find (conf: the package's own, with the lines below)."""
    with open(os.path.join(root, "etc/hostname"), "w") as f:
        f.write(name + "\n")
    os.makedirs(os.path.join(root, "etc/network"), exist_ok=True)
    with open(os.path.join(root, "etc/network/interfaces"), "w") as f:
        f.write("auto lo\niface lo inet loopback\n\n"
                f"auto eth0\niface eth0 inet static\n    address {address}\n"
                + (f"    gateway {gateway}\n" if gateway else ""))
    resolv = os.path.join(root, "etc/resolv.conf")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(resolv)
    with open(resolv, "w") as f:
        f.write(f"nameserver {WAN_HOST}\n")
    open(os.path.join(root, "etc/machine-id"), "w").close()
    # The LAN and WAN ports are veth links, which have no "device" in sysfs
    # as a machine's network cards have; the ports the Router switch may
    # choose from are read from a copy of their sysfs entries that does.
    for port in ("eth0", "eth1"):
        d = os.path.join(root, "var/lib/zevra-system-test/sys/class/net", port)
        os.makedirs(d)
        for name, value in (("type", "1"), ("flags", "0x1003"), ("carrier", "1")):
            with open(os.path.join(d, name), "w") as f:
                f.write(value + "\n")
        os.symlink("../../../devices/pci0000:00/0000:00:0" + port[-1] + ".0", os.path.join(d, "device"))
    os.makedirs(os.path.join(root, "etc/zevra"), exist_ok=True)
    with open(os.path.join(root, "etc/zevra/zevra.conf"), "w") as f:
        f.write(open(conf).read() + "\n# The system test's ports (above).\nsys_root = /var/lib/zevra-system-test\n"
                "# The system test's own settings.\n" + TEST_SETTINGS)
    shutil.copy(deb, os.path.join(root, "root/zevra.deb"))
    set_programs_clock(root)


# The tools of systemd's the programs run.
SYSTEMD_TOOLS = ["systemd-run", "systemctl", "journalctl", "loginctl", "busctl"]


def set_programs_clock(root):
    """With the clock variable set, the master and every program it starts
    read a clock that many seconds ahead (libfaketime preloaded through a
    drop-in of the master's unit; the master's children inherit its
    environment), while the machine's clock, the container's systemd and
    the clients keep the real time. Timers read the real monotonic clock.
    The unit's /dev/shm is an empty read-only one: libfaketime then keeps
    no shared memory, which a program confined by Landlock could not open
    again in a child it starts (each child would end there). systemd's own
    tools keep the machine's clock, as systemd does, which they talk to."""
    offset = clock_offset()
    if offset is None:
        return
    libs = [os.path.join(d, "faketime/libfaketime.so.1")
            for d in sorted(os.listdir(os.path.join(root, "usr/lib"))) if d.endswith("-linux-gnu")]
    libs = [l for l in libs if os.path.exists(os.path.join(root, "usr/lib", l))]
    if not libs:
        raise RuntimeError("libfaketime is not in the container's root")
    dropin = os.path.join(root, "etc/systemd/system/zevra-masterd.service.d")
    os.makedirs(dropin, exist_ok=True)
    with open(os.path.join(dropin, "programs-clock.conf"), "w") as f:
        f.write("[Service]\nTemporaryFileSystem=/dev/shm:ro\n"
                f"Environment=LD_PRELOAD=/usr/lib/{libs[0]} FAKETIME=+{offset}s FAKETIME_DONT_FAKE_MONOTONIC=1 "
                f"FAKETIME_SKIP_CMDS={','.join(SYSTEMD_TOOLS)}\n")
    log(f"the programs' clock reads {time.strftime('%H:%M:%S', time.gmtime(time.time() + offset))} UTC "
        f"({offset} s ahead of the machine's)")


class Namespaces:
    """The container's network namespace and the LAN and WAN namespaces
    beside it, linked by veth pairs made inside them."""

    def __init__(self, tag):
        self.box, self.lan, self.wan = f"{tag}box", f"{tag}lan", f"{tag}wan"

    def __enter__(self):
        for ns in (self.box, self.lan, self.wan):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
            run(["ip", "netns", "add", ns])
        run(["ip", "-n", self.box, "link", "add", "eth0", "type", "veth", "peer", "name", "wan0", "netns", self.wan])
        run(["ip", "-n", self.box, "link", "add", "eth1", "type", "veth", "peer", "name", "lan0", "netns", self.lan])
        for ns, dev in ((self.wan, "wan0"), (self.lan, "lan0")):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", self.wan, "addr", "add", f"{WAN_HOST}/24", "dev", "wan0"])
        # The public name servers the system's resolver asks by default,
        # and the web address its names answer, are the WAN side's too.
        for addr in PUBLIC_RESOLVERS + [WEB_ADDR]:
            run(["ip", "-n", self.wan, "addr", "add", f"{addr}/32", "dev", "wan0"])
        return self

    def path(self, ns):
        return f"/run/netns/{ns}"

    def __exit__(self, *exc):
        for ns in (self.box, self.lan, self.wan):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class FleetNets:
    """Two machines' network namespaces on one network: a bridge in a third
    namespace, where the client that drives both sits, joins their eth0."""

    SUBNET = "192.168.60"
    CLIENT_ADDR = SUBNET + ".1"

    def __init__(self, tag, count=2):
        self.boxes = [f"{tag}m{i}" for i in range(count)]
        self.lan = f"{tag}net"

    def address(self, i):
        return f"{self.SUBNET}.{11 + i}"

    def __enter__(self):
        for ns in self.boxes + [self.lan]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
            run(["ip", "netns", "add", ns])
        run(["ip", "-n", self.lan, "link", "set", "lo", "up"])
        run(["ip", "-n", self.lan, "link", "add", "br0", "type", "bridge"])
        for i, box in enumerate(self.boxes):
            run(["ip", "-n", box, "link", "add", "eth0", "type", "veth", "peer", "name", f"port{i}", "netns", self.lan])
            run(["ip", "-n", self.lan, "link", "set", f"port{i}", "master", "br0"])
            run(["ip", "-n", self.lan, "link", "set", f"port{i}", "up"])
        run(["ip", "-n", self.lan, "addr", "add", f"{self.CLIENT_ADDR}/24", "dev", "br0"])
        run(["ip", "-n", self.lan, "link", "set", "br0", "up"])
        return self

    def machine(self, i):
        """What Container needs of the namespaces for machine i."""
        nets = self

        class One:
            box = nets.boxes[i]

            def path(self, ns):
                return f"/run/netns/{ns}"

        return One()

    def __exit__(self, *exc):
        for ns in self.boxes + [self.lan]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


# --- DNS: a minimal answer for A queries, and a query of one name. ---

def _name_bytes(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"


def _read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        if n == 0:
            return ".".join(labels), off + 1
        if n & 0xC0:
            ptr = struct.unpack("!H", msg[off:off + 2])[0] & 0x3FFF
            rest, _ = _read_name(msg, ptr)
            labels.append(rest)
            return ".".join(labels), off + 2
        labels.append(msg[off + 1:off + 1 + n].decode())
        off += 1 + n


def dns_answer(query, names):
    """The answer to query from names, a map of name to IPv4 address."""
    qid, _flags, qd = struct.unpack("!HHH", query[:6])
    if qd != 1:
        return None
    name, end = _read_name(query, 12)
    qtype = struct.unpack("!H", query[end:end + 2])[0]
    question = query[12:end + 4]
    known = name.lower() in names
    answers = b""
    if known and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(names[name.lower()])
    rcode = 0 if known else 3
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


def dns_query(server, name, timeout=3.0):
    """The IPv4 address the server gives for name, or None (no such name,
    no answer)."""
    qid = os.getpid() & 0xFFFF
    msg = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + _name_bytes(name) + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(msg, (server, 53))
        try:
            reply, _ = s.recvfrom(2048)
        except socket.timeout:
            return None
    an = struct.unpack("!H", reply[6:8])[0]
    if (reply[3] & 0x0F) != 0 or an == 0:
        return None
    _, off = _read_name(reply, 12)
    off += 4
    for _ in range(an):
        _, off = _read_name(reply, off)
        rtype, _cls, _ttl, rdlen = struct.unpack("!HHIH", reply[off:off + 10])
        off += 10
        if rtype == 1 and rdlen == 4:
            return socket.inet_ntoa(reply[off:off + 4])
        off += rdlen
    return None


def serve_wan(directory):
    """The WAN side's web server and name server, run inside its namespace;
    prints "ready" once both listen."""
    import http.server

    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "index.html"), "w") as f:
        f.write(f"<!doctype html><p>{PAGE_TEXT}\n")
    with open(os.path.join(directory, "hosts"), "w") as f:
        f.write(f"# a blocklist\n0.0.0.0 {BLOCKED_NAME}\n")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=directory, **kw)

        def log_message(self, *a):
            pass

    web = http.server.ThreadingHTTPServer(("0.0.0.0", 80), Quiet)
    names = dict.fromkeys(WAN_NAMES, WEB_ADDR)
    names[REBIND_NAME] = REBIND_ADDR

    # One socket an address, so that each answer comes from the address asked.
    def dns_loop(udp):
        while True:
            q, peer = udp.recvfrom(2048)
            with contextlib.suppress(Exception):
                a = dns_answer(q, names)
                if a:
                    udp.sendto(a, peer)

    for addr in [WAN_HOST] + PUBLIC_RESOLVERS:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((addr, 53))
        threading.Thread(target=dns_loop, args=(udp,), daemon=True).start()
    print("ready", flush=True)
    web.serve_forever()


# --- A client inside a namespace: HTTP(S) with a session, DNS, fetches. ---

def client_loop():
    """Reads one JSON request a line from stdin, answers one JSON line."""
    import http.cookiejar
    import ssl
    import urllib.error
    import urllib.request

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar),
                                         urllib.request.HTTPSHandler(context=ctx))
    held = []
    for line in sys.stdin:
        req = json.loads(line)
        ans = {}
        try:
            if req["op"] == "hold":
                # Connections opened and left; every other one sends the
                # first five bytes of a TLS hello and nothing more.
                for i in range(req["n"]):
                    c = socket.create_connection((req["host"], req["port"]), timeout=10)
                    held.append(c)
                    if i % 2 == 0:
                        with contextlib.suppress(OSError):
                            c.sendall(b"\x16\x03\x01\x02\x00")
                ans = {"held": len(held)}
            elif req["op"] == "release":
                for c in held:
                    c.close()
                held.clear()
            elif req["op"] == "http":
                data = None if req.get("body") is None else json.dumps(req["body"]).encode()
                kind = "application/json"
                if req.get("raw") is not None:  # bytes, in base64
                    data, kind = base64.b64decode(req["raw"]), "application/octet-stream"
                r = urllib.request.Request(req["url"], data=data, method=req["method"])
                r.add_header("Content-Type", kind)
                for k, v in req.get("headers", {}).items():
                    r.add_header(k, v)
                try:
                    with opener.open(r, timeout=req.get("timeout", 30)) as resp:
                        ans = {"status": resp.status, "body": resp.read().decode()}
                except urllib.error.HTTPError as e:
                    ans = {"status": e.code, "body": e.read().decode()}
                if req["url"].startswith("https:"):
                    pass
            elif req["op"] == "dns":
                ans = {"addr": dns_query(req["server"], req["name"], req.get("timeout", 3.0))}
            elif req["op"] == "fetch":
                with urllib.request.urlopen(req["url"], timeout=req.get("timeout", 5)) as resp:
                    ans = {"status": resp.status, "body": resp.read().decode()}
            elif req["op"] == "cert":
                host, port = req["host"], req["port"]
                with socket.create_connection((host, port), timeout=5) as raw:
                    with ctx.wrap_socket(raw) as tls:
                        ans = {"der": tls.getpeercert(binary_form=True).hex()}
        except Exception as e:  # the answer says what failed
            ans = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(ans), flush=True)


class Client:
    """A client_loop running in one namespace."""

    def __init__(self, ns, script):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, script, "client"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.csrf = ""

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def api(self, method, url, body=None, timeout=60, raw=None):
        """raw: bytes sent as they are, in place of a JSON body."""
        headers = {"X-CSRF-Token": self.csrf} if self.csrf else {}
        extra = {} if raw is None else {"raw": base64.b64encode(raw).decode()}
        a = self.ask(op="http", method=method, url=url, body=body, headers=headers, timeout=timeout, **extra)
        if "error" in a:
            return 0, {"error": a["error"]}
        try:
            return a["status"], json.loads(a["body"]) if a["body"] else {}
        except ValueError:
            return a["status"], {"text": a["body"]}

    def close(self):
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
        self.proc.wait(timeout=10)


# --- The container. ---

class Container:
    """One boot of the root under systemd-nspawn."""

    def __init__(self, root, nets, logfile):
        self.root, self.nets, self.logfile = root, nets, logfile
        self.proc = None
        self.leader = None
        self.started = None

    def boot(self):
        logf = open(self.logfile, "a")
        self.started = time.monotonic()
        # The network namespace is the container's own, so it may change
        # its links and its /proc/sys/net as a machine's root does (nspawn
        # grants both only with a namespace it makes itself).
        env = dict(os.environ, SYSTEMD_NSPAWN_API_VFS_WRITABLE="network")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", self.root, "-b", "--register=no", "--keep-unit",
             "--network-namespace-path=" + self.nets.path(self.nets.box), "--capability=CAP_NET_ADMIN",
             "--system-call-filter=landlock_create_ruleset landlock_add_rule landlock_restrict_self",
             "--resolv-conf=off", "--timezone=off", "--link-journal=no", "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT, start_new_session=True, env=env)
        logf.close()
        self.leader = self._find_leader()
        # Booted: the state is running or degraded; before the system bus
        # answers, systemctl fails and says nothing.
        while True:
            state = self.sh("systemctl is-system-running --wait", check=False).strip()
            if state in ("running", "degraded"):
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"systemd-nspawn exited ({self.proc.returncode}); see {self.logfile}")
            time.sleep(0.2)
        if state == "degraded":
            log("failed units: " + self.sh("systemctl --failed --no-legend --plain", check=False).strip())
        log(f"container booted ({state})")
        return state

    def _find_leader(self):
        """The container's PID 1, as this machine sees it."""
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"systemd-nspawn exited ({self.proc.returncode}); see {self.logfile}")
            for pid in descendants(self.proc.pid):
                with contextlib.suppress(OSError):
                    status = open(f"/proc/{pid}/status").read()
                    nspid = [l for l in status.splitlines() if l.startswith("NSpid:")]
                    if nspid and nspid[0].split()[-1] == "1" and len(nspid[0].split()) > 2:
                        if os.readlink(f"/proc/{pid}/exe").endswith("/systemd"):
                            return pid
            time.sleep(0.05)

    def sh(self, script, check=True, timeout=300, capture=True):
        """A shell command inside the container, as its root."""
        cmd = ["nsenter", "-t", str(self.leader), "-a", "-r", "-w", "/usr/bin/env", "-i",
               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive",
               "/bin/sh", "-c", script]
        r = subprocess.run(cmd, text=True, capture_output=capture, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"in the container: {script}: exit {r.returncode}\n{r.stdout}{r.stderr}")
        return r.stdout if capture else ""

    def poweroff(self, timeout=120):
        self.sh("systemctl poweroff", check=False)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        self.kill()

    def kill(self):
        # The container's PID 1 first: it is in a PID namespace of its own,
        # outside nspawn's process group, and outlives nspawn (with
        # everything it started) when nspawn goes first or its shutdown
        # could not finish. Killing it ends every process of the namespace.
        if self.leader is not None and _namespace_init(self.leader):
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.leader, signal.SIGKILL)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and _alive(self.leader):
                time.sleep(0.05)
            self.leader = None
        if self.proc and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def _namespace_init(pid):
    """Whether pid is still the PID 1 of a namespace below this machine's
    (the leader, not another process that took its number since)."""
    with contextlib.suppress(OSError):
        for line in open(f"/proc/{pid}/status").read().splitlines():
            if line.startswith("NSpid:"):
                ids = line.split()[1:]
                return len(ids) > 1 and ids[-1] == "1"
    return False


def _alive(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(pid):
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            with contextlib.suppress(OSError):
                fields = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(d))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            found.append(c)
            todo.append(c)
    return found
