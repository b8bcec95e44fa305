#!/usr/bin/env python3
"""Holds many idle keep-alive connections to a server and reports its
resident memory and threads: while they are open, and after they close.

Each connection makes one request and reads its answer, then stays open
and silent, as a browser's spare connections do.
Usage: idle_conns.py host port pid count path [cookie]
"""
import os
import resource
import socket
import sys
import time


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["Threads"])


def main():
    host, port, pid, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    cookie = sys.argv[6] if len(sys.argv) > 6 else ""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n"
    if cookie:
        req += f"Cookie: {cookie}\r\n"
    req = (req + "\r\n").encode()
    before = status(pid)
    conns = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.sendall(req)
        conns.append(s)
    for s in conns:
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("a connection was closed before its answer")
            got += chunk
    time.sleep(1)
    held = status(pid)
    for s in conns:
        s.close()
    # The server notices the closes as it reads; give it until its thread
    # count settles.
    after = status(pid)
    for _ in range(100):
        time.sleep(0.1)
        now = status(pid)
        if now[1] <= before[1] + 2 and now == after:
            break
        after = now
    after = status(pid)
    print(f"idle {count} connections: before {before[0]} MB RSS {before[1]} threads; "
          f"held {held[0]} MB {held[1]} threads; after close {after[0]} MB {after[1]} threads")


if __name__ == "__main__":
    main()
