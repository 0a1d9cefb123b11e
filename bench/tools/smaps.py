#!/usr/bin/env python3
"""Where a process's resident pages are: /proc/PID/smaps summed per mapping (a library, [heap],
anonymous mappings by kind), largest first, with what of each is private (the process's alone)
and what is dirty.

    bench/tools/smaps.py PID [--top N]
    bench/tools/smaps.py --diff BEFORE.txt AFTER.txt   (two saved outputs, per mapping)
"""
import os
import re
import sys
from collections import defaultdict


def breakdown(pid):
    rows = defaultdict(lambda: [0, 0, 0, 0])  # rss, private, dirty, count
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$", line)
            if m:
                perms, path = m.group(1), m.group(2).strip()
                if not path:
                    path = "[anon rw]" if "w" in perms else "[anon ro/x]"
                elif path.startswith("/"):
                    path = os.path.basename(path)
                    path = re.sub(r"\.so[.\d]*$", ".so", path)
                name = path
                rows[name][3] += 1
                continue
            k, _, v = line.partition(":")
            if k == "Rss":
                rows[name][0] += int(v.split()[0])
            elif k in ("Private_Clean", "Private_Dirty"):
                rows[name][1] += int(v.split()[0])
                if k == "Private_Dirty":
                    rows[name][2] += int(v.split()[0])
            elif k == "Shared_Dirty":
                rows[name][2] += int(v.split()[0])
    return rows


def print_rows(rows, top):
    total = sum(r[0] for r in rows.values())
    print(f"{'mapping':44} {'rss kB':>8} {'private':>8} {'dirty':>8} {'maps':>5}")
    for n, r in sorted(rows.items(), key=lambda kv: -kv[1][0])[:top]:
        print(f"{n[:44]:44} {r[0]:8d} {r[1]:8d} {r[2]:8d} {r[3]:5d}")
    print(f"{'total':44} {total:8d}")


def read_saved(path):
    out = {}
    for line in open(path):
        p = line.split()
        if len(p) >= 5 and p[-4].isdigit() and p[0] not in ("mapping", "total"):
            out[" ".join(p[:-4])] = int(p[-4])
    return out


if __name__ == "__main__":
    if sys.argv[1] == "--diff":
        a, b = read_saved(sys.argv[2]), read_saved(sys.argv[3])
        d = {k: b.get(k, 0) - a.get(k, 0) for k in set(a) | set(b)}
        for k, v in sorted(d.items(), key=lambda kv: -abs(kv[1])):
            if v:
                print(f"{k[:44]:44} {v:+8d}")
        print(f"{'total':44} {sum(d.values()):+8d}")
    else:
        top = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--top" else 40
        print_rows(breakdown(int(sys.argv[1])), top)
