#!/usr/bin/env python3
# The table of bench/run.sh: figures against goals.
#   bench/table.py RESULTS_FILE BUILD_DIR
import json, sys
out, build = sys.argv[1], sys.argv[2]
f = {}
for line in open(out):
    k, _, v = line.strip().partition(" ")
    try: f[k] = float(v)
    except ValueError: pass

def bench(path, name, stat="median"):
    try: data = json.load(open(path))
    except Exception: return None
    for b in data.get("benchmarks", []):
        n = b["name"]
        # A benchmark that failed has no figures (its zeros would read as met goals).
        if b.get("error_occurred"): continue
        if n.startswith(name) and (b.get("aggregate_name") in (stat, None)):
            return b
    return None

def ms(b):
    if not b: return None
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}[b.get("time_unit", "ns")]
    return b["real_time"] * unit

c = bench(f"{build}/bench-vpn.json", "BM_Connect")
d = bench(f"{build}/bench-vpn.json", "BM_Disconnect")
steps = []
if c:
    f["connect_overhead"] = ms(c)
    for k in ("total_ms", "wait_ms"):
        if k in c: f["connect_" + k[:-3]] = c[k]
    # Each step's milliseconds (median over the repetitions), in the order of their names.
    for k in sorted(c):
        if k.startswith("step_") and k.endswith("_ms"):
            f[k] = c[k]
            steps.append(("  step: " + k[5:-3].replace("_", " "), k, "ms", None))
if d: f["disconnect"] = ms(d)
e = bench(f"{build}/bench-envelope.json", "BM_SealedMeVersusPlainPost")
if e:
    f["sealed_us"] = e["sealed_me_us"]
    f["plain_us"] = e["plain_post_us"]
    f["sealed_ratio"] = e["ratio"]
    f["sealed_added_us"] = e["added_us"]
    f["handshake_us"] = e["sealed_handshake_us"]
    f["plain_handshake_us"] = e["plain_handshake_post_us"]
    f["handshake_ratio"] = e["handshake_ratio"]
    f["handshake_added_us"] = e["handshake_added_us"]

rows = [
  ("first frame, bare Qt Quick window (reference), offscreen", "frame_bare_offscreen", "ms", None),
  ("first frame, login screen, offscreen", "frame_login_offscreen", "ms", 250),
  ("first frame, home screen (auto-login), offscreen", "frame_home_offscreen", "ms", 250),
  ("first frame, bare Qt Quick window (reference), Xvfb", "frame_bare_xvfb", "ms", None),
  ("first frame, login screen, Xvfb", "frame_login_xvfb", "ms", 250),
  ("first frame, home screen (auto-login), Xvfb", "frame_home_xvfb", "ms", 250),
  ("resident, bare Qt Quick window (reference), offscreen", "rss_bare_offscreen", "MB", None),
  ("resident after start (login screen), offscreen", "rss_login_offscreen", "MB", 56),
  ("resident after start (login screen), Xvfb", "rss_login_xvfb", "MB", 56),
  ("resident signed in, dashboard loaded", "resident_signed_in", "MB", 58),
  ("resident connected for the whole idle period", "resident_connected", "MB", 60),
  ("CPU connected and idle (% of one core)", "cpu_connected_idle", "%", 0.5),
  ("threads of the connected client", "threads_connected", "", None),
  ("connect total (fake core, fake reg)", "connect_total", "ms", None),
  ("connect: the start-up wait as it lasted", "connect_wait", "ms", (900, 905)),
  ("connect's own work beyond the wait (fake core, fake reg)", "connect_overhead", "ms", 30),
  *steps,
  ("disconnect time (fake core)", "disconnect", "ms", 50),
  ("sealed /me round trip", "sealed_us", "us", None),
  ("plain POST, same bytes each way, uncompressed (reference)", "plain_us", "us", None),
  ("sealed /me / plain POST", "sealed_ratio", "x", 1.5),
  ("sealed /me: added over the plain POST", "sealed_added_us", "us", 300),
  ("sealed handshake (next to no backend work)", "handshake_us", "us", None),
  ("plain POST, the handshake's bytes (reference)", "plain_handshake_us", "us", None),
  ("sealed handshake / plain POST", "handshake_ratio", "x", 1.5),
  ("sealed handshake: added over the plain POST", "handshake_added_us", "us", 300),
  ("backend: sealed requests per second, 50 clients", "backend_rps", "req/s", None),
  ("backend: 99th percentile latency, 50 clients", "backend_p99", "ms", None),
]
w = max(len(r[0]) for r in rows)
print()
print(f"{'figure':<{w}}  {'value':>10}  {'goal':>9}  met")
print(f"{'-'*w}  {'-'*10}  {'-'*9}  ---")
for label, key, unit, goal in rows:
    v = f.get(key)
    val = "n/a" if v is None else (f"{v:.2f}" if unit in ("x", "%") else f"{v:.0f}" if unit in ("us", "") else f"{v:.1f}") + (f" {unit}" if unit else "")
    if isinstance(goal, tuple):  # a range
        g = f"{goal[0]:g}-{goal[1]:g}"
        met = "" if v is None else ("yes" if goal[0] <= v <= goal[1] else "NO")
    else:
        g = "-" if goal is None else f"<= {goal:g}"
        met = "" if goal is None or v is None else ("yes" if v <= goal else "NO")
    print(f"{label:<{w}}  {val:>10}  {g:>9}  {met}")
