#!/usr/bin/env python3
"""The Debian package as scripts/mkdeb builds it from a build tree: where
its files land, that what names a path names one the package installs, and
what lintian says of it.

Usage: package_test.py SOURCE_DIR BUILD_DIR   (exit 77: skipped)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(cond, what):
    print(("ok: " if cond else "FAILED: ") + what, flush=True)
    if not cond:
        failures.append(what)


def conf_values(text):
    vals = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            k, v = line.split("=", 1)
            vals[k.strip()] = v.strip()
    return vals


def main(source, build):
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "strip", "readelf"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (scripts/setup installs it)")
            return 77
    out_dir = os.path.join(build, "system", "package-check")
    deb = subprocess.run([os.path.join(source, "scripts/mkdeb"), build, out_dir], check=True, text=True,
                         capture_output=True, env=dict(os.environ, ZEVRA_DEB_COMPRESS="gzip")).stdout.strip().splitlines()[-1]
    version = re.search(r"project\(zevra VERSION ([0-9.]+)", open(os.path.join(source, "CMakeLists.txt")).read())[1]
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, text=True, capture_output=True).stdout.strip()
    check(os.path.basename(deb) == f"zevra_{version}_{arch}.deb", f"the package is named for its version ({deb})")

    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg-deb", "-R", deb, root], check=True)

        def inside(path):
            return os.path.join(root, path.lstrip("/"))

        def program(path):
            return os.path.isfile(inside(path)) and os.access(inside(path), os.X_OK)

        # The master where the unit starts it, the configuration where it reads it.
        unit = open(inside("/lib/systemd/system/zevra-masterd.service")).read()
        execstart = re.search(r"^ExecStart=(\S+)(.*)$", unit, re.M)
        check(execstart[1] == "/usr/sbin/zevra-masterd" and program(execstart[1]),
              f"the unit starts the installed master ({execstart[1]})")
        conf_path = execstart[2].split("-f", 1)[1].strip()
        check(os.path.isfile(inside(conf_path)), f"the unit's configuration {conf_path} is in the package")
        check(conf_path in open(inside("/DEBIAN/conffiles")).read().split(), f"{conf_path} is a conffile")

        conf = conf_values(open(inside(conf_path)).read())
        for prog in ("zevra-brokerd", "zevra-api", "zevra-installd"):
            check(program(os.path.join(conf.get("sbin_dir", "/usr/local/sbin"), prog)),
                  f"{prog} is where sbin_dir says")
        module_dir = conf.get("module_dir", "/usr/local/share/zevra/modules")
        libexec_dir = conf.get("libexec_dir", "/usr/local/libexec/zevra")
        check(os.path.isdir(inside(module_dir)), f"module_dir {module_dir} is in the package")

        # Every manifest names the program the package installs.
        manifests = {}
        for mid in sorted(os.listdir(inside(module_dir))):
            manifests[mid] = json.load(open(os.path.join(inside(module_dir), mid, "module.json")))
        programs = sorted(d for d in os.listdir(os.path.join(source, "cmd")) if d.startswith("zevra-mod-"))
        shipped = set()
        module_exes = []
        for mid, m in manifests.items():
            check(m["id"] == mid, f"manifest {mid} sits in its own folder")
            if m.get("group"):
                continue
            exe = m.get("exec") or os.path.join(libexec_dir, f"zevra-mod-{mid}")
            check(program(exe), f"module {mid}'s program {exe} is in the package")
            shipped.add(os.path.basename(exe))
            module_exes.append(exe)
        check(sorted(shipped) == programs, f"every module program ships with its manifest ({sorted(shipped)})")
        texts = [unit, open(inside(conf_path)).read()] + [json.dumps(m) for m in manifests.values()]
        check(not any("/usr/local" in t for t in texts), "nothing names /usr/local")

        # The Router module ships, off until switched on: a fresh home
        # server is a host, not a router.
        router = manifests.get("router", {})
        check(router.get("group") is True and router.get("default_off") is True,
              f"the Router module ships, off by default ({router})")

        # The programs carry no debug information.
        for d in ("/usr/sbin", "/usr/lib/zevra"):
            for name in sorted(os.listdir(inside(d))):
                p = os.path.join(inside(d), name)
                if os.path.isfile(p) and os.access(p, os.X_OK):
                    sections = subprocess.run(["readelf", "-S", "-W", p], check=True, text=True,
                                              capture_output=True).stdout
                    check(".debug_info" not in sections, f"{name} is stripped")

        # The module programs serve plain HTTP on Unix sockets and draw
        # their random ids from the kernel: they load no TLS library, whose
        # relocated data every process would hold a copy of.
        for exe in sorted(e for e in module_exes if program(e)):
            dynamic = subprocess.run(["readelf", "-d", "-W", inside(exe)], check=True, text=True,
                                     capture_output=True).stdout
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
            check(bool(needed) and not any(lib.startswith(("libssl.", "libcrypto.")) for lib in needed),
                  f"{os.path.basename(exe)} loads no TLS library ({' '.join(needed)})")

        control = open(inside("/DEBIAN/control")).read()
        for dep in ("nftables", "dnsmasq", "wireguard-tools", "hostapd", "iproute2", "ifupdown"):
            check(re.search(rf"^Depends:.*\b{dep}\b", control, re.M) is not None, f"it depends on {dep}")
        for rec in ("podman", "samba", "btrfs-progs"):
            check(re.search(rf"^Recommends:.*\b{rec}\b", control, re.M) is not None, f"it recommends {rec}")
        for doc in ("copyright", "changelog.gz"):
            check(os.path.isfile(inside(f"/usr/share/doc/zevra/{doc}")), f"/usr/share/doc/zevra/{doc} ships")

    if shutil.which("lintian"):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", deb], text=True, capture_output=True)
        print(r.stdout, end="")
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        check(not errors, f"lintian finds no error ({len(errors)})")
    else:
        print("lintian is not installed: its check is left out")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
