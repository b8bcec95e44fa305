#!/usr/bin/env python3
"""The installed system: the Debian package on a fresh Debian 12 booted with
systemd in a container of this test's own, driven from outside as a
household would, through a LAN client and the WAN side.

Usage:
  system_test.py test SOURCE_DIR BUILD_DIR    the whole test (exit 77: skipped)
  system_test.py run SOURCE_DIR BUILD_DIR     boot it and keep it running (make run-system)
  system_test.py fleet SOURCE_DIR BUILD_DIR   two machines on one network, paired (exit 77: skipped)
  system_test.py client | serve-wan DIR       used inside the namespaces
"""
import calendar
import contextlib
import difflib
import hashlib
import io
import json
import os
import re
import signal
import subprocess
import sys
import tarfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsys  # noqa: E402
from zsys import log  # noqa: E402

SCRIPT = os.path.abspath(__file__)
NEW_PASSWORD = "a household's own 7 words"
FIRST_PASSWORD = "zevra"
MEMBER_PASSWORD = "a member's own 5 words"
# Every program the master starts on a fresh machine, with the account it
# runs as.
CHILDREN = {
    "zevra-brokerd": "root",
    "zevra-installd": "root",
    "zevra-api": "_zevra",
}


class Failed(Exception):
    pass


failures = []


def check(cond, what):
    if cond:
        log(f"ok: {what}")
    else:
        log(f"FAILED: {what}")
        failures.append(what)
    return cond


def eventually(fn, what, limit=120.0):
    """fn() until it gives a true value; the limit only bounds a hang."""
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        last = fn()
        if last:
            return last
        time.sleep(0.25)
    raise Failed(f"{what}: never (last: {last!r})")


class System:
    """The test's container, namespaces and the household's two clients."""

    def __init__(self, source, build):
        self.source, self.build = source, build
        self.work = os.path.join(build, "system")
        os.makedirs(self.work, exist_ok=True)
        self.tag = f"zs{os.getpid() % 100000}"
        self.wan_proc = None
        self.lan = self.wan = None

    # -- setting up --
    def package(self):
        deb = subprocess.run([os.path.join(self.source, "scripts/mkdeb"), self.build, self.work], check=True,
                             text=True, capture_output=True, env=dict(os.environ, ZEVRA_DEB_COMPRESS="gzip")).stdout.strip().splitlines()[-1]
        log(f"package: {deb}")
        return deb

    def prepare(self, deb):
        packages = zsys.root_packages(zsys.BASE_PACKAGES + zsys.deb_depends(deb))
        cached = zsys.cached_root(os.path.join(self.source, "build", "system-roots"), packages)
        self.root = os.path.join(self.work, "root")
        zsys.fresh_copy(cached, self.root)
        self.prepared_at, self.clock_offset = time.time(), zsys.clock_offset()
        zsys.prepare_root(self.root, deb, os.path.join(self.source, "packaging/zevra.conf"))

    def start_namespaces(self):
        self.nets = zsys.Namespaces(self.tag).__enter__()
        self.wan_proc = subprocess.Popen(
            ["ip", "netns", "exec", self.nets.wan, sys.executable, SCRIPT, "serve-wan", os.path.join(self.work, "wan")],
            stdout=subprocess.PIPE, text=True)
        if self.wan_proc.stdout.readline().strip() != "ready":
            raise Failed("the WAN side's servers did not start")
        self.wan = zsys.Client(self.nets.wan, SCRIPT)
        self.lan = zsys.Client(self.nets.lan, SCRIPT)

    def boot(self):
        self.box = zsys.Container(self.root, self.nets, os.path.join(self.work, "console.log"))
        return self.box.boot()

    def close(self):
        for c in (self.lan, self.wan):
            if c:
                c.close()
        if getattr(self, "box", None):
            if self.box.leader:
                with contextlib.suppress(Exception):
                    self.box.poweroff()
            self.box.kill()
        if self.wan_proc:
            self.wan_proc.kill()
            self.wan_proc.wait()
        if getattr(self, "nets", None):
            self.nets.__exit__(None, None, None)

    # -- looking inside, from outside --
    def journal(self):
        return self.box.sh("journalctl -q -o cat -u zevra-masterd --no-pager", check=False)

    def processes(self):
        """Every Zevra process of the container: pid -> (program, uid name, status)."""
        found = {}
        for pid in zsys.descendants(self.box.leader):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            prog = os.path.basename(exe)
            if prog.startswith("zevra-"):
                uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
                found[pid] = (prog, uid, status)
        return found

    def account(self, uid):
        for line in open(os.path.join(self.root, "etc/passwd")):
            f = line.split(":")
            if int(f[2]) == uid:
                return f[0]
        return str(uid)

    def ruleset(self):
        """The kernel's ruleset without its counters, its tables in a fixed order."""
        text = self.box.sh("nft -s list ruleset")
        return "".join(sorted(re.split(r"(?m)^(?=table )", text)))

    def leases(self):
        """The address of each device the system's dnsmasq leased one to."""
        text = self.box.sh("cat /var/lib/misc/dnsmasq.leases", check=False)
        return sorted((f[1], f[2]) for f in (l.split() for l in text.splitlines()) if len(f) >= 3)

    # -- the API --
    def sign_in(self, client, base):
        client.csrf = ""
        st, body = client.api("POST", base + "/api/session", {"username": "admin", "password": NEW_PASSWORD})
        if st == 200:
            client.csrf = body.get("csrf", "")
        return st, body


def udhcpc_script(system):
    """The script busybox udhcpc runs on a lease: it sets the address and
    the route, and writes the lease to lease.env beside it."""
    script = os.path.join(system.work, "udhcpc.sh")
    lease = os.path.join(system.work, "lease.env")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                'case "$1" in bound|renew)\n'
                '  ip addr flush dev "$interface"\n'
                '  ip addr add "$ip/${mask:-24}" dev "$interface"\n'
                '  ip route replace default via "${router%% *}" dev "$interface"\n'
                f'  echo "ip=$ip router=${{router%% *}} dns=${{dns%% *}}" > {lease}\n'
                "esac\n")
    os.chmod(script, 0o755)
    return script


def lease_of(system):
    """busybox udhcpc in the LAN namespace: the lease's address, router and DNS."""
    script = udhcpc_script(system)
    r = subprocess.run(["ip", "netns", "exec", system.nets.lan, "busybox", "udhcpc", "-i", "lan0", "-n", "-q",
                        "-t", "10", "-T", "2", "-s", script], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return dict(kv.split("=", 1) for kv in open(os.path.join(system.work, "lease.env")).read().split())


def lan_mac(system):
    shown = subprocess.run(["ip", "-n", system.nets.lan, "-j", "link", "show", "lan0"], capture_output=True,
                           text=True, check=True).stdout
    return json.loads(shown)[0]["address"]


def fetch_ok(system):
    a = system.lan.ask(op="fetch", url=f"http://{zsys.WAN_HOST}/", timeout=3)
    return zsys.PAGE_TEXT in a.get("body", "")


def booted(source, build, then):
    """The package built, its container prepared and booted, then(system)."""
    zsys.preflight()
    s = System(source, build)
    try:
        s.prepare(s.package())
        s.start_namespaces()
        s.boot()
        return then(s)
    finally:
        if getattr(s, "box", None) and s.box.leader:
            with open(os.path.join(s.work, "journal.log"), "w") as f:
                f.write(s.box.sh("journalctl -q -b --no-pager", check=False))
            log(f"the container's journal: {os.path.join(s.work, 'journal.log')}")
        s.close()


def install(box):
    """The package installed with apt from Debian's packages, already in the root."""
    box.sh("apt-get install -y --no-install-recommends -o Dpkg::Options::=--force-confold /root/zevra.deb >/root/apt.log 2>&1 || "
           "{ cat /root/apt.log; exit 1; }")


def test(source, build):
    booted(source, build, steps)
    if failures:
        log(f"{len(failures)} check(s) failed: " + "; ".join(failures))
        return 1
    log("every check held")
    return 0


def steps(s):
    box = s.box
    t0 = time.monotonic()
    install(box)
    log(f"installed in {time.monotonic() - t0:.1f} s")
    check(box.sh("systemctl is-enabled zevra-masterd", check=False).strip() == "enabled", "the unit is enabled")

    wan_base = f"https://{zsys.WAN_ADDR}"
    t1 = time.monotonic()
    eventually(lambda: s.wan.api("GET", wan_base + "/api/health", timeout=5)[0] in (200, 401, 403),
               "the API answers on the uplink")
    log(f"figure: {time.monotonic() - t1:.1f} s from the unit's start to the API answering")
    check(box.sh("systemctl is-active zevra-masterd", check=False).strip() == "active", "the unit is active")
    if s.clock_offset is not None:
        programs_clock(s)

    # Every program the master starts runs under its own account, confined.
    mods = json.loads(box.sh("for f in /usr/lib/zevra/modules/*/module.json; do cat $f; echo ,; done | "
                             "sed '$ s/,$//' | { echo '['; cat; echo ']'; }"))
    want = dict(CHILDREN)
    for m in mods:
        if not m.get("group") and not m.get("default_off") and m.get("run_as"):
            want[os.path.basename(m["exec"])] = m["run_as"]

    def all_running():
        procs = s.processes()
        running = {prog for prog, _, _ in procs.values()}
        return procs if set(want) <= running else None

    try:
        procs = eventually(all_running, "every program is running", limit=90)
    except Failed as e:
        check(False, str(e) + f"; running: {sorted({p for p, _, _ in s.processes().values()})}\n" + s.journal()[-4000:])
        procs = s.processes()
    journal = s.journal()
    for pid, (prog, uid, status) in sorted(procs.items()):
        if prog == "zevra-masterd":
            continue
        acct = s.account(uid)
        check(acct == want.get(prog, "?"), f"{prog} runs as {want.get(prog)} (is {acct})")
        nnp = re.search(r"^NoNewPrivs:\s+(\d)", status, re.M).group(1)
        if prog not in ("zevra-installd",):
            check(nnp == "1", f"{prog} has no_new_privs")
    for prog in want:
        if prog == "zevra-installd":  # a root job runner, not confined by design
            continue
        # Each program reports the confinement it holds, read back from /proc.
        prefix = {"zevra-brokerd": "brokerd", "zevra-api": "zevra-api"}.get(prog) or prog[len("zevra-mod-"):-len("-linux")]
        check(re.search(rf" {re.escape(prefix)}: sandbox: landlock abi \d+, \d+ paths, no_new_privs on (\d+) of \1 threads",
                        journal) is not None, f"{prog} says it is confined by Landlock")
    check("no landlock" not in journal, "no program finds the kernel without Landlock")

    # A fresh home server runs the host firewall until Router is on.
    check("zevra-mode: host" in box.sh("cat /etc/zevra/nftables.conf", check=False),
          "the firewall in force is the host firewall")

    # First sign-in over HTTPS with the first-sign-in password; the change it asks for.
    st, body = s.wan.api("POST", wan_base + "/api/session", {"username": "admin", "password": FIRST_PASSWORD})
    check(st == 200, f"first sign-in over HTTPS ({st} {body})")
    s.wan.csrf = body.get("csrf", "")
    must = json.dumps(body)
    check("must_change" in must or "password_change" in must, f"the first sign-in asks for a new password ({must[:300]})")
    st, body = s.wan.api("POST", wan_base + "/api/session/password", {"current": FIRST_PASSWORD, "new": NEW_PASSWORD})
    check(st == 200, f"the password is changed ({st} {body})")
    st, body = s.sign_in(s.wan, wan_base)
    check(st == 200, f"sign-in with the new password ({st} {body})")
    packaged_folders(s, s.wan, wan_base)
    backup_mistakes(s.wan, wan_base)

    # Router mode on through the API, with the LAN port.
    st, body = s.wan.api("POST", wan_base + "/api/modules/router",
                         {"enabled": True, "lan_iface": "eth1", "lan_addr": zsys.LAN_ADDR}, timeout=120)
    check(st == 200 and body.get("ok", True), f"Router switched on ({st} {body})")
    st, pending = s.wan.api("GET", wan_base + "/api/m/fw/pending")
    token = ((pending or {}).get("pending") or {}).get("token", "")
    check(st == 200 and token, f"the Router switch waits to be kept ({st} {pending})")
    st, body = s.wan.api("POST", wan_base + "/api/m/fw/confirm", {"token": token})
    check(st == 200 and body.get("ok", True), f"the Router switch is kept ({st} {body})")
    eventually(lambda: "zevra-mode: router" in box.sh("cat /etc/zevra/nftables.conf", check=False),
               "the router firewall is in force", limit=60)

    lease = eventually(lambda: lease_of(s), "the LAN client gets a lease", limit=90)
    log(f"lease: {lease}")
    check(lease["router"] == zsys.LAN_ADDR, "the lease names the system as the router")
    check(s.lan.ask(op="dns", server=lease["dns"], name="www.example.org")["addr"] == zsys.WEB_ADDR,
          "the client resolves a name through the system")
    check(fetch_ok(s), "the client fetches the WAN page through the system's NAT")
    dns_rebinding(s, wan_base, lease["dns"])

    lan_base = f"https://{zsys.LAN_ADDR}"
    st, _ = s.sign_in(s.lan, lan_base)
    check(st == 200, "sign-in from the LAN")
    wan_lock_leaves_home(s, wan_base, lan_base)
    api = s.lan

    # An internet pause of that device.
    mac = lan_mac(s)
    st, body = api.api("POST", lan_base + "/api/device-pause", {"mac": mac})
    check(st == 200, f"the device is paused ({st} {body})")
    eventually(lambda: not fetch_ok(s), "the paused device's fetch fails", limit=30)
    check(api.api("GET", lan_base + "/api/health", timeout=5)[0] in (200, 401, 403),
          "the system still answers the paused device")
    st, body = api.api("POST", lan_base + "/api/device-pause", {"mac": mac, "resume": True})
    check(st == 200, f"the pause is lifted ({st} {body})")
    eventually(lambda: fetch_ok(s), "the fetch works again", limit=30)
    member_schedule_holds(s, api, lan_base, mac)
    allowance_used_up(s, api, lan_base, mac)

    # A blocklist served from the WAN host.
    st, body = api.api("POST", lan_base + "/api/blocklists", {"name": "wan list", "url": f"http://{zsys.WAN_HOST}/hosts"})
    check(st in (200, 201), f"the blocklist is added ({st} {body})")
    list_id = body.get("id") or (body.get("list") or {}).get("id", "")
    st, body = api.api("POST", lan_base + f"/api/blocklists/{list_id}", {"action": "enable", "enabled": True}, timeout=120)
    check(st == 200, f"the blocklist is switched on ({st} {body})")
    dns = lease["dns"]
    eventually(lambda: api.ask(op="dns", server=dns, name=zsys.BLOCKED_NAME)["addr"] in (None, "0.0.0.0"),
               "a listed name no longer resolves", limit=60)
    check(api.ask(op="dns", server=dns, name="news.example.org")["addr"] == zsys.WEB_ADDR,
          "another name still resolves")

    # A provisional firewall change, and the broker killed inside its window:
    # the restarted broker goes on waiting, and without a confirmation the
    # ruleset from before comes back.
    before = s.ruleset()
    st, default = api.api("GET", lan_base + "/api/m/fw/default")
    model = default.get("model", default)
    model["rules"].append({"id": "provisional", "action": "drop", "chain": "input", "quick": True, "log": False,
                           "proto": "tcp", "port": "8081", "label": "a provisional change"})
    # The page renders the model itself, then commits what it was shown.
    st, rendered = api.api("POST", lan_base + "/api/m/fw/render", model)
    check(st == 200 and rendered.get("ok") and "zevra_rule_provisional" in rendered.get("body", ""),
          f"the firewall change renders ({st} {str(rendered)[:300]})")
    st, body = api.api("POST", lan_base + "/api/m/fw/commit",
                       {"body": rendered.get("body", ""), "model": model, "window_sec": 60,
                        "note": "a provisional change"})
    check(st == 200 and body.get("token"), f"a firewall change waits for confirmation ({st} {str(body)[:300]})")
    check("provisional" in s.ruleset(), "the provisional ruleset is live")
    broker = [pid for pid, (prog, _, _) in s.processes().items() if prog == "zevra-brokerd"]
    check(len(broker) == 1, "one broker runs")
    if broker:
        os.kill(broker[0], signal.SIGKILL)
        eventually(lambda: [p for p, (prog, _, _) in s.processes().items() if prog == "zevra-brokerd" and p != broker[0]],
                   "the master starts the broker again", limit=60)
        eventually(lambda: s.ruleset() == before, "the ruleset before the change is live again", limit=240)
    check(fetch_ok(s), "the client's fetch still works after the broker's restart")
    port_forward(s, api, lan_base, lease)

    strangers_on_the_wan(s, lan_base)

    # Poweroff, and a second boot, with the device paused again.
    st, body = api.api("POST", lan_base + "/api/device-pause", {"mac": mac})
    check(st == 200, f"the device is paused before the poweroff ({st} {body})")
    eventually(lambda: not fetch_ok(s), "the paused device's fetch fails", limit=30)
    pauses_before = api.api("GET", lan_base + "/api/device-pause")[1]
    check(mac in json.dumps(pauses_before), f"the pause list names the device ({pauses_before})")
    rules_before = s.ruleset()
    leases_before = s.leases()
    check(leases_before, f"the client's lease is kept ({leases_before})")
    passwd_before = [l for l in open(os.path.join(s.root, "etc/passwd")) if "zevra" in l]
    box.poweroff()
    t2 = time.monotonic()
    s.boot()
    eventually(lambda: s.wan.api("GET", wan_base + "/api/health", timeout=5)[0] in (200, 401, 403),
               "the API answers after the second boot")
    log(f"figure: {time.monotonic() - t2:.1f} s from boot to the API answering")
    check([l for l in open(os.path.join(s.root, "etc/passwd")) if "zevra" in l] == passwd_before,
          "the accounts are as they were")
    st, _ = s.sign_in(s.lan, lan_base)
    check(st == 200, "the changed password still signs in")
    check(api.api("GET", lan_base + "/api/device-pause")[1] == pauses_before, "the pause list is as it was")
    try:
        eventually(lambda: s.ruleset() == rules_before, "the firewall is as it was", limit=60)
    except Failed as e:
        diff = difflib.unified_diff(rules_before.splitlines(), s.ruleset().splitlines(), "before", "after", lineterm="")
        check(False, f"{e}\n" + "\n".join(diff))
    check(s.leases() == leases_before, f"the leases are as they were ({s.leases()})")
    check(not fetch_ok(s), "the device is still paused after the second boot")
    st, body = api.api("POST", lan_base + "/api/device-pause", {"mac": mac, "resume": True})
    check(st == 200, f"the pause is lifted after the second boot ({st} {body})")
    eventually(lambda: fetch_ok(s), "the client's fetch works after the second boot", limit=30)

    figures(s)


def programs_clock(s):
    """With the programs' clock set ahead, the certificate the machine made
    for itself at its first start dates from that clock (an hour back, as
    it dates itself), not the machine's."""
    der = s.wan.ask(op="cert", host=zsys.WAN_ADDR, port=443).get("der", "")
    shown = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-startdate", "-dateopt", "iso_8601"],
                           input=bytes.fromhex(der), capture_output=True).stdout.decode().strip()
    made = None
    with contextlib.suppress(ValueError):
        made = calendar.timegm(time.strptime(shown.split("=", 1)[1], "%Y-%m-%d %H:%M:%SZ")) + 3600
    low, high = s.prepared_at + s.clock_offset - 1, time.time() + s.clock_offset + 1
    check(made is not None and low <= made <= high,
          f"the programs read the clock set ({shown}; made between "
          f"{time.strftime('%H:%M:%S', time.gmtime(low))} and {time.strftime('%H:%M:%S', time.gmtime(high))})")


def member_schedule_holds(s, admin, base, mac):
    """A household member whose schedule pauses their own device finds no
    way round it: neither resuming themselves, nor a pause of their own
    laid over the schedule's and then resumed, lets a fetch through."""
    st, made = admin.api("POST", base + "/api/users", {"username": "sam", "display_name": "Sam",
                                                       "password": MEMBER_PASSWORD, "roles": ["household"]})
    check(st == 201, f"a household member's account is made ({st} {made})")
    st, body = admin.api("POST", base + "/api/people", {"name": "Sam", "colour": "green", "username": "sam"})
    person = (body.get("person") or {}).get("id", 0)
    check(st == 200 and person, f"the member is a person of the household ({st} {body})")
    st, body = admin.api("POST", base + "/api/device-owner", {"mac": mac, "person_id": person})
    check(st == 200 and body.get("ok"), f"the LAN device is the member's ({st} {body})")
    all_day = [{"from": "00:00", "to": "12:00"}, {"from": "12:00", "to": "00:00"}]
    st, body = admin.api("POST", base + "/api/household/schedule",
                         {"person": person, "school": all_day, "weekend": all_day})
    check(st == 200 and body.get("ok"), f"the member's schedule blocks the whole day ({st} {body})")
    eventually(lambda: not fetch_ok(s), "the schedule pauses the member's device", limit=30)

    member = zsys.Client(s.nets.lan, SCRIPT)
    try:
        st, body = member.api("POST", base + "/api/session", {"username": "sam", "password": MEMBER_PASSWORD})
        member.csrf = body.get("csrf", "") if st == 200 else ""
        check(st == 200, f"the member signs in from the device ({st} {body})")
        st, body = member.api("POST", base + "/api/household/pause", {"person": person, "resume": True})
        check(st == 200 and body.get("ok") is False and "schedule" in body.get("problem", ""),
              f"the member's resume of themselves is refused ({st} {body})")
        check(not fetch_ok(s), "the schedule still holds after the member's resume")
        for resume in (False, True):
            st, body = member.api("POST", base + "/api/household/pause", {"mac": mac, "resume": resume})
            check(st == 200 and body.get("ok"), f"the member's own pause, resume {resume} ({st} {body})")
        check(not fetch_ok(s), "the schedule still holds after the member's own pause is resumed")
    finally:
        member.close()
    st, body = admin.api("POST", base + "/api/household/schedule", {"person": person, "school": [], "weekend": []})
    check(st == 200 and body.get("ok"), f"the member's schedule is taken off ({st} {body})")
    eventually(lambda: fetch_ok(s), "the fetch works once the schedule is off", limit=30)


def allowance_used_up(s, admin, base, mac):
    """A device with a minute of internet time a day, the same on every
    day, that uses the internet through the system (pings to the WAN side's
    web server, more packets a minute than a device at rest sends) has its
    minute counted and is then paused: its fetches are refused until the
    household lifts the limit for today."""
    st, body = admin.api("POST", base + "/api/household/allowance", {"mac": mac, "school": 1, "weekend": 1})
    check(st == 200 and body.get("ok"), f"the device gets a minute of internet time a day ({st} {body})")
    check(fetch_ok(s), "the device still fetches with its minute unused")
    pings = subprocess.Popen(["ip", "netns", "exec", s.nets.lan, "busybox", "ping", "-q", "-i", "0.2", zsys.WEB_ADDR],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        eventually(lambda: not fetch_ok(s), "the device is paused once its minute is used", limit=600)
    finally:
        pings.kill()
        pings.wait()
    check(not fetch_ok(s), "the used-up device's fetch is refused")
    st, body = admin.api("POST", base + "/api/household/allowance-extra", {"mac": mac, "kind": "nolimit"})
    check(st == 200 and body.get("ok"), f"no limit for the device today ({st} {body})")
    eventually(lambda: fetch_ok(s), "the fetch works once the limit is lifted", limit=30)
    st, body = admin.api("POST", base + "/api/household/allowance", {"mac": mac, "school": 0, "weekend": 0})
    check(st == 200 and body.get("ok"), f"the device's internet time is taken away ({st} {body})")
    check(fetch_ok(s), "the fetch works with no internet time set")


def commit_firewall(api, lan_base, model, what):
    """A firewall model rendered, committed and kept, as the page does it."""
    st, rendered = api.api("POST", lan_base + "/api/m/fw/render", model)
    check(st == 200 and rendered.get("ok"), f"{what}: the model renders ({st} {str(rendered)[:300]})")
    st, body = api.api("POST", lan_base + "/api/m/fw/commit",
                       {"body": rendered.get("body", ""), "model": model, "window_sec": 60, "note": what})
    check(st == 200 and body.get("token"), f"{what}: the change waits for confirmation ({st} {str(body)[:300]})")
    st, kept = api.api("POST", lan_base + "/api/m/fw/confirm", {"token": body.get("token", "")})
    check(st == 200 and kept.get("ok", True), f"{what}: the change is kept ({st} {kept})")


def port_forward(s, api, lan_base, lease):
    """A port forward from the uplink to a web server on the LAN client,
    made as the firewall page makes one: it reaches the client, and stops
    when the forward is removed."""
    site = os.path.join(s.work, "lan-site")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "forwarded.txt"), "w") as f:
        f.write("served on the LAN\n")
    server = subprocess.Popen(["ip", "netns", "exec", s.nets.lan, sys.executable, "-m", "http.server", "8000",
                               "--bind", lease["ip"], "--directory", site],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    here = f"http://{lease['ip']}:8000/forwarded.txt"
    through = f"http://{zsys.WAN_ADDR}:8080/forwarded.txt"
    try:
        eventually(lambda: "served on the LAN" in s.lan.ask(op="fetch", url=here, timeout=3).get("body", ""),
                   "the LAN client's web server answers")
        st, overview = api.api("GET", lan_base + "/api/m/fw/overview")
        model = (overview or {}).get("model")
        check(st == 200 and isinstance(model, dict), f"the firewall's model is read ({st} {str(overview)[:300]})")
        if not isinstance(model, dict):
            return
        before = json.loads(json.dumps(model))
        model.setdefault("nat", []).append({"id": "lan_web", "kind": "forward", "in": "eth0", "proto": "tcp",
                                            "port": "8080", "to": lease["ip"], "to_port": "8000"})
        commit_firewall(api, lan_base, model, "a port forward")
        got = s.wan.ask(op="fetch", url=through, timeout=5)
        check("served on the LAN" in got.get("body", ""), f"the WAN side reaches the LAN client through the forward ({got})")
        commit_firewall(api, lan_base, before, "the port forward removed")
        got = s.wan.ask(op="fetch", url=through, timeout=5)
        check("error" in got, f"without the forward the WAN side reaches nothing ({got})")
    finally:
        server.kill()
        server.wait()


def strangers_on_the_wan(s, lan_base):
    """600 connections from the WAN that send five bytes of a TLS hello, or
    nothing, and are then left: the household's page still answers."""
    api = [pid for pid, (prog, _, _) in s.processes().items() if prog == "zevra-api"]
    check(bool(api), "zevra-api is running")
    if api:
        lim = re.search(r"^Max open files\s+(\d+)\s+(\d+)", open(f"/proc/{api[0]}/limits").read(), re.M)
        check(lim is not None and lim.group(1) == lim.group(2) and int(lim.group(1)) > 1024,
              f"zevra-api's soft descriptor limit is raised to its hard one ({lim and lim.groups()})")
    held = s.wan.ask(op="hold", host=zsys.WAN_ADDR, port=443, n=600)
    check(held.get("held") == 600, f"600 connections from the WAN are open ({held})")
    for round in range(3):
        st, body = s.lan.api("GET", lan_base + "/api/health", timeout=20)
        check(st != 0, f"the page answers the LAN while they are held, round {round} ({body})")
    s.wan.ask(op="release")


def dns_rebinding(s, wan_base, dns):
    """A name of the internet answered with an address inside the house is
    held back, until the household allows its domain on the DNS settings
    page (a work network's names, say)."""
    check(s.lan.ask(op="dns", server=dns, name=zsys.REBIND_NAME)["addr"] is None,
          "a name of the internet answered with a house address is held back")
    st, settings = s.wan.api("GET", wan_base + "/api/m/dns/settings")
    model = (settings or {}).get("model") or {}
    check(st == 200 and model, f"the DNS settings are read ({st} {str(settings)[:300]})")
    model["rebind_ok"] = ["example.net"]
    st, rendered = s.wan.api("POST", wan_base + "/api/m/dns/settings/render", model)
    check(st == 200 and rendered.get("ok") and "example.net/" in rendered.get("body", ""),
          f"the DNS settings render with the domain allowed ({st} {str(rendered)[:300]})")

    # Keeping the Router switch settles it in the background a moment
    # longer; the page is told to try again meanwhile.
    def apply():
        st, body = s.wan.api("POST", wan_base + "/api/m/dns/settings/apply",
                             {"body": rendered.get("body", ""), "model": rendered.get("model", model)})
        if st == 200 and "Router is being switched" in str(body.get("error", "")):
            return None
        return st, body
    st, body = eventually(apply, "the DNS change is taken once the Router switch has settled", limit=60)
    check(st == 200 and body.get("token"), f"the DNS change waits to be kept ({st} {str(body)[:300]})")
    st, kept = s.wan.api("POST", wan_base + "/api/m/dns/confirm", {"token": body.get("token", "")})
    check(st == 200 and "error" not in kept, f"the DNS change is kept ({st} {kept})")
    eventually(lambda: s.lan.ask(op="dns", server=dns, name=zsys.REBIND_NAME)["addr"] == zsys.REBIND_ADDR,
               "the allowed domain's name answers the house address", limit=30)


def wan_lock_leaves_home(s, wan_base, lan_base):
    """With Router on, five wrong passwords for admin from the WAN side lock
    sign-in from outside only: the LAN still signs in with the right one,
    and the WAN's answers tell no account that exists from one made up, nor
    the right password from a wrong one while the lock holds."""
    def wan_sign_in(name, password):
        st, body = s.wan.api("POST", wan_base + "/api/session", {"username": name, "password": password})
        return st, ((body or {}).get("error") or {}).get("code", "")

    # Five wrong ones lock the account; with the two sign-ins before and the
    # three tries below, the WAN's address stays within the ten a minute its
    # limiter lets through, whichever minute each falls in.
    answers = [wan_sign_in("admin", f"not it {i}") for i in range(5)]
    check(answers == [(401, "bad_credentials")] * 5, f"wrong passwords from the WAN all read alike ({answers})")
    check(wan_sign_in("nobody-here", "not it") == (401, "bad_credentials"), "a made-up name reads alike")
    wrong = s.wan.api("POST", wan_base + "/api/session", {"username": "admin", "password": "not it again"})
    right = s.wan.api("POST", wan_base + "/api/session", {"username": "admin", "password": NEW_PASSWORD})
    check(wrong[0] == 401 and right == wrong,
          f"during the lock the right password from the WAN reads as a wrong one ({right} {wrong})")
    st, body = s.sign_in(s.lan, lan_base)
    check(st == 200, f"the right password from the LAN still signs in ({st} {body})")


def release_archive(version, damaged=False):
    """A release archive as the upgrade takes one: programs, the shared tree,
    install.sh and the checksum manifest; damaged, a program differs from
    the checksum its manifest gives."""
    top = f"zevra-{version}"
    files = {"bin/zevractl": f"#!/bin/sh\necho {version}\n", "share/web/index.html": "<!doctype html>\n",
             "install.sh": "#!/bin/sh\nexit 0\n"}
    manifest = "".join(f"{hashlib.sha256(text.encode()).hexdigest()}  {name}\n" for name, text in files.items())
    if damaged:
        files["bin/zevractl"] += "# changed on the way\n"
    files["MANIFEST.sha256"] = manifest
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mode = len(data), 0o755 if name.startswith("bin/") or name.endswith(".sh") else 0o644
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


# What the installer answers an upload while a job of its own runs.
BUSY = "the installer is busy with another job"
# Where the broker notes that the modules caught up with the installed
# release; until then its start-up job (the packages a module on since the
# update lacks) is still to come.
CAUGHT_UP = "/var/db/zevra/modules/caught-up.json"


def installer_idle(s, api, base):
    """Until the installer runs no job, as the API says of the running one,
    and the job the machine starts by itself after an install is behind it,
    so that a step never races one."""
    def idle():
        st, body = api.api("GET", base + "/api/modules/job")
        if st != 200 or (body.get("job") or {}).get("state") == "running":
            return None
        return s.box.sh(f"test -e {CAUGHT_UP} && echo caught up", check=False).strip() == "caught up"
    eventually(idle, "the installer is idle", limit=900)


def packaged_folders(s, api, base):
    """The folders the package installs are the ones the system uses: the web
    page the package carries is served, and a release upload is staged or
    refused for what it holds, never for a folder of the package."""
    want = open(os.path.join(s.source, "packaging/web/index.html")).read()
    page = api.ask(op="http", method="GET", url=base + "/", headers={})
    check(page.get("status") == 200 and page.get("body") == want,
          f"the package's web page is served ({page.get('status')} {str(page.get('body', page))[:200]})")
    cases = [
        ("a release", release_archive("99.0.0"), True, "99.0.0"),
        ("a damaged release", release_archive("99.0.1", damaged=True), False,
         "bin/zevractl does not match its checksum -- the upload is damaged"),
        ("random bytes", os.urandom(4096), False, "that is not a gzipped tarball"),
    ]
    for what, data, staged, said in cases:
        installer_idle(s, api, base)
        st, body = api.api("POST", base + "/api/upgrade/upload", raw=data, timeout=120)
        text = json.dumps(body)
        check("cannot be written to" not in text, f"{what}: no folder of the package is refused ({st} {text[:300]})")
        check(BUSY not in text, f"{what}: the upload is not refused for a job of the installer ({st} {text[:300]})")
        if staged:
            check(st == 200 and body.get("ok") is True and said in text, f"{what} is staged ({st} {text[:300]})")
        else:
            check(st == 200 and body.get("ok") is False and said in body.get("problem", ""),
                  f"{what} is refused for what it holds ({st} {text[:300]})")
    st, body = api.api("POST", base + "/api/upgrade/discard", {}, timeout=120)
    check(st == 200, f"the staged release is discarded ({st} {body})")


def backup_mistakes(api, base):
    """A household member's own mistake on the backup page is theirs to mend:
    400 with the sentence the broker gave, not a gateway failure."""
    for path, req, said in [
        ("/api/backup/preview", {"archive": ""}, "no backup file was sent"),
        ("/api/backup", {"passphrase": "abc"}, "the passphrase must be at least 4 characters"),
    ]:
        st, body = api.api("POST", base + path, req, timeout=120)
        err = body.get("error") or {}
        check(st == 400 and err.get("code") == "bad_request" and err.get("message", "").startswith(said),
              f"{path}: a mistake is answered 400 with its sentence ({st} {body})")


def figures(s):
    total = 0
    for pid, (prog, _, _) in sorted(s.processes().items()):
        try:
            pss = sum(int(l.split()[1]) for l in open(f"/proc/{pid}/smaps_rollup") if l.startswith("Pss:"))
        except OSError:
            continue
        total += pss
        log(f"figure: PSS {prog} (pid {pid}) {pss} kB")
    log(f"figure: PSS of every Zevra process {total} kB")


# --- Two machines on one network: discovery, pairing, a shared account, a
# name change that restarts one of them, and unpairing. ---

FLEET_NAMES = ["zevra-north", "zevra-south"]
RENAMED = "zevra-east"
SHARED_USER = "robin"
ROBIN_PASSWORD = "robin's own 7 words"
NEWER_PASSWORD = "the household's newer 8 words"


def in_parallel(fn, items):
    """fn(item) for each item at once; the first failure is raised."""
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return [f.result() for f in [pool.submit(fn, item) for item in items]]


class Fleet:
    """Two containers booted from the package on one network, each with its
    own name, and one client on that network for each machine's API."""

    def __init__(self, source, build):
        self.source, self.build = source, build
        self.work = os.path.join(build, "system-fleet")
        os.makedirs(self.work, exist_ok=True)
        self.nets = zsys.FleetNets(f"zf{os.getpid() % 100000}")
        self.boxes, self.clients = [], []

    def prepare(self):
        deb = System(self.source, self.build).package()
        cached = zsys.cached_root(os.path.join(self.source, "build", "system-roots"),
                                  zsys.root_packages(zsys.BASE_PACKAGES + zsys.deb_depends(deb)))
        self.roots = [os.path.join(self.work, f"root{i}") for i in range(len(FLEET_NAMES))]
        for i, root in enumerate(self.roots):
            zsys.fresh_copy(cached, root)
            zsys.prepare_root(root, deb, os.path.join(self.source, "packaging/zevra.conf"), name=FLEET_NAMES[i],
                              address=f"{self.nets.address(i)}/24", gateway=None)

    def base(self, i):
        return f"https://{self.nets.address(i)}"

    def api(self, i, method, path, body=None):
        return self.clients[i].api(method, self.base(i) + path, body)

    def page(self, i):
        st, page = self.api(i, "GET", "/api/fleet")
        return page if st == 200 else {}

    def row(self, i, kind, fp=None, name=None):
        """The row of machine i's fleet page (kind: found or paired) of the
        machine with that fingerprint or name, or None."""
        for r in self.page(i).get(kind) or []:
            if (fp is None or r.get("fingerprint") == fp) and (name is None or r.get("name") == name):
                return r
        return None

    def master_pid(self, i):
        return self.boxes[i].sh("systemctl show -p MainPID --value zevra-masterd", check=False).strip()

    def close(self):
        for c in self.clients:
            c.close()
        for i, box in enumerate(self.boxes):
            if box.leader:
                with open(os.path.join(self.work, f"journal{i}.log"), "w") as f:
                    f.write(box.sh("journalctl -q -b --no-pager", check=False))
                with contextlib.suppress(Exception):
                    box.poweroff()
            box.kill()
        self.nets.__exit__(None, None, None)


def first_sign_in(client, base):
    """The first sign-in with the first-sign-in password and the change it
    asks for; the session of the new password."""
    st, body = client.api("POST", base + "/api/session", {"username": "admin", "password": FIRST_PASSWORD})
    client.csrf = body.get("csrf", "")
    st2, _ = client.api("POST", base + "/api/session/password", {"current": FIRST_PASSWORD, "new": NEW_PASSWORD})
    client.csrf = ""
    st3, body = client.api("POST", base + "/api/session", {"username": "admin", "password": NEW_PASSWORD})
    client.csrf = body.get("csrf", "")
    return st == 200 and st2 == 200 and st3 == 200


def fleet_test(source, build):
    zsys.preflight()
    f = Fleet(source, build)
    try:
        f.prepare()
        f.nets.__enter__()
        f.boxes = [zsys.Container(root, f.nets.machine(i), os.path.join(f.work, f"console{i}.log"))
                   for i, root in enumerate(f.roots)]
        f.clients = [zsys.Client(f.nets.lan, SCRIPT) for _ in f.boxes]
        in_parallel(lambda box: box.boot(), f.boxes)
        t0 = time.monotonic()
        in_parallel(install, f.boxes)
        log(f"both installed in {time.monotonic() - t0:.1f} s")
        fleet_steps(f)
    finally:
        f.close()
    if failures:
        log(f"{len(failures)} check(s) failed: " + "; ".join(failures))
        return 1
    log("every check held")
    return 0


def fleet_steps(f):
    north, south = 0, 1
    for i in (north, south):
        eventually(lambda: f.api(i, "GET", "/api/health")[0] in (200, 401, 403), f"{FLEET_NAMES[i]}'s API answers")
        check(first_sign_in(f.clients[i], f.base(i)), f"{FLEET_NAMES[i]}: the administrator's first sign-in")
    fleet_discovery_and_pairing(f, north, south)
    fleet_shared_account(f, north, south)
    fleet_passwords(f, north, south)
    fleet_rename(f, north, south)
    fleet_unpairing(f, north, south)


def fleet_discovery_and_pairing(f, north, south):
    seen = eventually(lambda: f.row(north, "found", name=FLEET_NAMES[south]), "north finds south by mDNS")
    check(seen.get("address") == f"{f.nets.address(south)}:443", f"south is found at its address ({seen})")
    back = eventually(lambda: f.row(south, "found", name=FLEET_NAMES[north]), "south finds north by mDNS")
    f.fp = {north: back["fingerprint"], south: seen["fingerprint"]}
    st, code = f.api(south, "POST", "/api/fleet/code", {})
    check(st == 200 and code.get("code"), f"south shows a pairing code ({st} {code})")
    st, body = f.api(north, "POST", "/api/fleet/pair",
                     {"address": seen["address"], "fingerprint": f.fp[south], "code": code.get("code", "")})
    check(st == 200, f"north pairs with south by its code ({st} {body})")
    eventually(lambda: f.row(north, "paired", fp=f.fp[south]), "north lists south as paired")
    eventually(lambda: f.row(south, "paired", fp=f.fp[north]), "south lists north as paired")


def fleet_shared_account(f, north, south):
    share = f"/api/fleet/peers/{f.fp[south]}/share"
    st, code = f.api(south, "POST", "/api/fleet/code", {"share_with": f.fp[north]})
    check(st == 200, f"south shows a code to share accounts ({st} {code})")
    st, preview = f.api(north, "POST", share + "/preview", {"code": code.get("code", "")})
    check(st == 200, f"north previews the share ({st} {preview})")
    # Each administrator has a password of its own: this machine's is kept.
    keep = {f"{c['kind']}/{c['name']}": "here" for c in preview.get("clashes") or []}
    check("account/admin" in (preview.get("if_kept_there") or {}),
          f"the preview says keeping south's admin would take its password ({preview})")
    st, body = f.api(north, "POST", share, {"code": code.get("code", ""), "keep": keep})
    check(st == 200 and body.get("ok"), f"north shares accounts with south ({st} {body})")
    # The same words, another hash: south's admin took north's password,
    # which ends what south's own opened.
    check(f.api(south, "GET", "/api/session")[0] == 401, "south's admin session ends as it takes north's password")
    check(sign_in(f, south, NEW_PASSWORD) == 200, "south's admin signs in again with the shared password")
    st, body = f.api(north, "POST", "/api/users", {"username": SHARED_USER, "display_name": "Robin",
                                                    "password": ROBIN_PASSWORD, "roles": ["household"]})
    check(st in (200, 201), f"an account is made on north ({st} {body})")
    eventually(lambda: SHARED_USER in json.dumps(f.api(south, "GET", "/api/users")[1]),
               "the account made on north reaches south")


def sign_in(f, i, password, client=None, username="admin"):
    """A fresh session of username on machine i; the status."""
    c = client or f.clients[i]
    c.csrf = ""
    st, body = c.api("POST", f.base(i) + "/api/session", {"username": username, "password": password})
    c.csrf = body.get("csrf", "") if st == 200 else ""
    return st


def linux_opens(f, i, user, password):
    """Whether password opens user's Linux login (what sudo asks for) on
    machine i: crypt of it against the hash in the machine's shadow file."""
    for line in open(os.path.join(f.roots[i], "etc/shadow")):
        field = line.split(":")
        if field[0] != user:
            continue
        if not field[1].startswith("$"):
            return False  # locked, or no password
        said = subprocess.run(["perl", "-e", 'print crypt($ENV{"PW"}, $ARGV[0]) eq $ARGV[0] ? "yes" : "no"',
                               field[1]], env={"PW": password}, capture_output=True, text=True)
        return said.stdout == "yes"
    return False


def fleet_passwords(f, north, south):
    # A reset on north ends the shared account's session on south.
    robin = zsys.Client(f.nets.lan, SCRIPT)
    try:
        check(sign_in(f, south, ROBIN_PASSWORD, robin, SHARED_USER) == 200, "robin signs in on south")
        st, users = f.api(north, "GET", "/api/users")
        ids = [u["id"] for u in users.get("users") or [] if u.get("username") == SHARED_USER]
        check(st == 200 and ids, f"north lists robin ({st} {users})")
        st, body = f.api(north, "POST", f"/api/users/{ids[0] if ids else 0}/password",
                         {"password": "robin's newer 8 words"})
        check(st == 200, f"north resets robin's password ({st} {body})")
        eventually(lambda: robin.api("GET", f.base(south) + "/api/session")[0] == 401,
                   "the reset on north ends robin's session on south")
    finally:
        robin.close()

    # The administrator's Linux login on south follows the password north
    # changes: locked while south has only the new hash, then opened by the
    # new password alone once it signs in there. South took north's hash at
    # the share; its sign-in since set the Linux password.
    eventually(lambda: linux_opens(f, south, "admin", NEW_PASSWORD),
               "south's sign-in with the shared password sets its Linux password")
    st, body = f.api(north, "POST", "/api/session/password", {"current": NEW_PASSWORD, "new": NEWER_PASSWORD})
    check(st == 200 and "linux_password" not in body, f"north's admin changes its password ({st} {body})")
    check(linux_opens(f, north, "admin", NEWER_PASSWORD) and not linux_opens(f, north, "admin", NEW_PASSWORD),
          "north's Linux login opens with the new password alone")
    eventually(lambda: f.api(south, "GET", "/api/session")[0] == 401,
               "the new password from north ends the admin's session on south")
    eventually(lambda: not linux_opens(f, south, "admin", NEW_PASSWORD),
               "south locks the old Linux password as the new one arrives")
    check(not linux_opens(f, south, "admin", NEWER_PASSWORD), "south's Linux login does not open with the new one yet")
    check(sign_in(f, south, NEW_PASSWORD) == 401, "south refuses the old password")
    check(sign_in(f, south, NEWER_PASSWORD) == 200, "south signs the admin in with the new password")
    eventually(lambda: linux_opens(f, south, "admin", NEWER_PASSWORD),
               "the sign-in on south opens its Linux login with the new password")
    check(not linux_opens(f, south, "admin", NEW_PASSWORD), "and never with the old one")


def fleet_rename(f, north, south):
    before = f.master_pid(south)
    st, body = f.api(south, "POST", "/api/hostname", {"name": RENAMED})
    check(st == 200 and body.get("restarting") is True, f"south is renamed and restarting ({st} {body})")
    eventually(lambda: f.master_pid(south) not in ("", "0", before) and
               f.boxes[south].sh("systemctl is-active zevra-masterd", check=False).strip() == "active",
               "the rename restarts south's master (a new start)")
    eventually(lambda: f.api(south, "GET", "/api/health")[0] in (200, 401, 403), "south's API answers again")
    f.api(north, "POST", "/api/fleet/look", {})
    eventually(lambda: (f.row(north, "paired", fp=f.fp[south]) or {}).get("name") == RENAMED,
               "north knows south by its new name")


def fleet_unpairing(f, north, south):
    st, body = f.api(north, "DELETE", f"/api/fleet/peers/{f.fp[south]}")
    check(st == 200 and body.get("told") is True, f"north unpairs and tells south ({st} {body})")
    eventually(lambda: f.row(south, "paired", fp=f.fp[north]) is None, "south no longer lists north as paired")
    # Unpaired, south is found again, announced under its new name.
    found = eventually(lambda: f.row(north, "found", fp=f.fp[south]), "north finds south again")
    check(found.get("name") == RENAMED, f"south is announced by its new name ({found})")


def run_system(source, build):
    booted(source, build, serve)
    return 0


def serve(s):
    install(s.box)
    print(f"""
zevra: the package runs in a container booted with systemd (root {s.root}).
  The web API, from the WAN side:   ip netns exec {s.nets.wan} curl -k https://{zsys.WAN_ADDR}/api/health
  once Router is on, from the LAN:  ip netns exec {s.nets.lan} busybox udhcpc -i lan0 -n -q -s {udhcpc_script(s)}
                                    ip netns exec {s.nets.lan} curl -k https://{zsys.LAN_ADDR}/api/health
  sign in as admin with the first-sign-in password ({FIRST_PASSWORD}), then choose your own.
  A shell inside:                   nsenter -t {s.box.leader} -a -r -w /bin/bash
  Its journal:                      nsenter -t {s.box.leader} -a -r -w journalctl -u zevra-masterd -f
  Stop it with Ctrl-C: the container powers off and its namespaces are removed.
""", flush=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    signal.sigwait({signal.SIGINT, signal.SIGTERM})
    s.box.poweroff()


def main(argv):
    if len(argv) >= 2 and argv[1] == "client":
        zsys.client_loop()
        return 0
    if len(argv) >= 3 and argv[1] == "serve-wan":
        zsys.serve_wan(argv[2])
        return 0
    if len(argv) != 4 or argv[1] not in ("test", "run", "fleet"):
        print(__doc__, file=sys.stderr)
        return 2
    source, build = os.path.abspath(argv[2]), os.path.abspath(argv[3])

    # A run stopped from outside (a cancelled CI job, a kill of the test
    # run) ends through the same way out as a failure, which powers the
    # container off and takes its namespaces down: by default SIGTERM
    # would end the process at once and leave them running.
    def stopped(signum, frame):
        # A second one (a runner that repeats it) would cut the way out short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Failed(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, stopped)
    try:
        if argv[1] == "fleet":
            return fleet_test(source, build)
        return test(source, build) if argv[1] == "test" else run_system(source, build)
    except zsys.Skip as e:
        print(f"system: skipped: {e}", flush=True)
        return 77
    except Failed as e:
        log(f"FAILED: {e}")
        traceback.print_exc()
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
