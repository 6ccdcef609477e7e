#!/usr/bin/env python3
"""Hostile load on ondrel-gateway, on loopback: the gateway's peak memory (VmHWM) after each
oversized request, and /healthz latency while hundreds of slow and idle connections are open.

Usage: bench/gateway_hostile_bench.py GATEWAY_EXE   (prints one line per figure)
"""
import socket, subprocess, sys, time, os, statistics

exe = sys.argv[1]
env = {"ONDREL_GATEWAY_LISTEN": "127.0.0.1:0", "ONDREL_LLM_URL": "off", "PATH": os.environ.get("PATH", "")}
gw = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
port = int(gw.stdout.readline())

def hwm_kib():
    with open(f"/proc/{gw.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

def healthz_ms():
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while b'"msg":"ok"' not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return (time.perf_counter() - t) * 1000

def flood(head, mib, chunked=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(head)
        piece = b"a" * (1 << 20)
        for _ in range(mib):
            s.sendall((b"100000\r\n" + piece + b"\r\n") if chunked else piece)
    except OSError:
        pass
    s.close()

healthz_ms()
base = hwm_kib()
print(f"baseline VmHWM: {base / 1024:.1f} MiB")
cases = [
    ("256 MiB request line", b"GET /", 256, False),
    ("256 MiB header line", b"GET /healthz HTTP/1.1\r\nX-Long: ", 256, False),
    ("64 MiB chunked body", b"POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", 64, True),
    ("1 GiB declared body, 256 MiB sent", b"POST /gcloud/gpt HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 256, False),
    ("256 MiB gzip body to an unknown path", b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 268435456\r\n\r\n", 256, False),
]
worst = 0
for name, head, mib, chunked in cases:
    flood(head, mib, chunked)
    hwm = hwm_kib()
    worst = max(worst, hwm - base)
    print(f"after {name}: VmHWM {hwm / 1024:.1f} MiB (+{(hwm - base) / 1024:.1f})")
print(f"worst peak over baseline: +{worst / 1024:.1f} MiB")

idle_ms = [healthz_ms() for _ in range(50)]
slow = []
for i in range(300):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nX-Slow: " if i % 2 else b"")
    slow.append(s)
busy_ms = []
for _ in range(50):
    for s in slow[1::2]:
        try:
            s.sendall(b"a")
        except OSError:
            pass
    busy_ms.append(healthz_ms())
q = lambda v, p: sorted(v)[min(len(v) - 1, int(len(v) * p))]
print(f"/healthz idle: median {statistics.median(idle_ms):.2f} ms, p99 {q(idle_ms, 0.99):.2f} ms")
print(f"/healthz with 300 slow connections (150 idle, 150 trickling a header): median {statistics.median(busy_ms):.2f} ms, p99 {q(busy_ms, 0.99):.2f} ms, max {max(busy_ms):.2f} ms")
for s in slow:
    s.close()
gw.terminate()
gw.wait(10)
