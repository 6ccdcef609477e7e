#!/usr/bin/env python3
"""Idle memory by kind, from copies of /proc/PID/smaps (bench/startup.sh writes them with
ONDREL_BENCH_SMAPS). Prints one Markdown table, one column per file, RSS in MiB.

Usage: bench/memory_breakdown.py NAME=SMAPS [NAME=SMAPS ...]
"""
import re
import sys


def kind(path):
    if path == "[heap]":
        return "heap (brk)"
    if path == "":
        return "anonymous (malloc arenas, caches)"
    if path.startswith("[stack"):
        return "stack"
    if path.startswith("["):
        return "kernel ([vdso], [vvar])"
    if re.search(r"\.(ttf|ttc|otf|pcf|pfb)(\.gz)?$", path) or "/fonts/" in path or "fontconfig" in path and path.endswith(".cache-8"):
        return "fonts (mapped files, fontconfig caches)"
    if "/dev/shm" in path or path.startswith("/SYSV") or "memfd:" in path:
        return "shared memory (X images)"
    if re.search(r"libQt6[A-Za-z]*\.so", path):
        return "Qt libraries"
    if "/locale/" in path or path.endswith(".cache") or "icu" in path:
        return "locale, ICU data"
    if ".so" in path:
        return "other libraries"
    return "program and other files"


def read(path):
    totals, current = {}, None
    with open(path) as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                current = kind(head.group(1).strip())
                continue
            m = re.match(r"^Rss:\s+(\d+) kB", line)
            if m and current:
                totals[current] = totals.get(current, 0) + int(m.group(1))
    return totals


def main():
    cols = [(arg.split("=", 1)[0], read(arg.split("=", 1)[1])) for arg in sys.argv[1:]]
    kinds = sorted({k for _, t in cols for k in t}, key=lambda k: -max(t.get(k, 0) for _, t in cols))
    print("| kind | " + " | ".join(name for name, _ in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for k in kinds:
        print(f"| {k} | " + " | ".join(f"{t.get(k, 0) / 1024:.1f}" for _, t in cols) + " |")
    print("| **total RSS** | " + " | ".join(f"**{sum(t.values()) / 1024:.1f}**" for _, t in cols) + " |")


if __name__ == "__main__":
    main()
