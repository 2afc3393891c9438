#!/usr/bin/env python3
"""Turns the JSON lines of bench/compare.sh into one table, the ratios to the speed targets
and a JSON summary.

    report.py RESULTS.jsonl OUT.json NCPU
"""
import json
import statistics
import sys
from collections import defaultdict

GIB = float(1 << 30)
# Where a setup's time goes, as socks_bench splits it.
SETUP_PHASES = ("connect", "method", "request", "echo")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    results_path, out_path, ncpu = sys.argv[1], sys.argv[2], int(sys.argv[3])
    records = [json.loads(line) for line in open(results_path) if line.strip()]
    order = []
    by = defaultdict(lambda: defaultdict(list))  # system -> workload -> [records of each run]
    for r in records:
        if r["system"] not in order:
            order.append(r["system"])
        by[r["system"]][r["workload"]].append(r)

    summary = {}
    for sysname in order:
        w = by[sysname]
        fig = {}
        for name in ("download1", "download8", "upload1", "upload8"):
            fig[name + "_mbps"] = median(r.get("mbps") for r in w.get(name, []) if not r.get("failed"))
        fig["setup_p50_us"] = median(r.get("p50_us") for r in w.get("setup", []) if not r.get("failed"))
        fig["setup_p99_us"] = median(r.get("p99_us") for r in w.get("setup", []) if not r.get("failed"))
        fig["rtt_p50_us"] = median(r.get("rtt_p50_us") for r in w.get("setup", []) if not r.get("failed"))
        for phase in SETUP_PHASES:
            fig[f"setup_{phase}_p50_us"] = median(
                r.get(f"{phase}_p50_us") for r in w.get("setup", []) if not r.get("failed"))
        fig["idle_rss_kib_per_conn"] = median(
            r.get("rss_per_conn_kib") for r in w.get("idle", []) if not r.get("failed"))
        fig["idle_rss_all_kib_per_conn"] = median(
            r.get("rss_all_per_conn_kib") for r in w.get("idle", []) if not r.get("failed"))
        fig["burst_s"] = median(r.get("all_echoed_s") for r in w.get("burst", []) if not r.get("failed"))
        # CPU per GiB over the single-connection download and upload of the same run.
        per_run = defaultdict(lambda: [0.0, 0.0, 0])
        for name in ("download1", "upload1"):
            for r in w.get(name, []):
                if r.get("failed") or r.get("proxy_cpu_s_per_gib") is None:
                    continue
                acc = per_run[r["run"]]
                acc[0] += r["proxy_cpu_s"]
                acc[1] += r["bytes"]
                acc[2] += 1
        fig["cpu_s_per_gib"] = median(c / (b / GIB) for c, b, n in per_run.values() if n == 2 and b > 0)
        # The client's own CPU use in the bulk runs, as a share of what it could use: near 100%
        # would mean the client limits the figure.
        shares = []
        for name in ("download1", "download8", "upload1", "upload8"):
            for r in w.get(name, []):
                if r.get("failed") or not r.get("secs"):
                    continue
                conns = r.get("conns", 1)
                shares.append(100.0 * r["client_cpu_s"] / (r["secs"] * min(conns, ncpu)))
        fig["client_cpu_max_pct"] = max(shares) if shares else None
        fig["runs"] = len({r["run"] for recs in w.values() for r in recs})
        fig["failed"] = sum(1 for recs in w.values() for r in recs if r.get("failed"))
        fig["busy_runs"] = sum(1 for recs in w.values() for r in recs if r.get("busy"))
        fig["load1"] = [r["load1"] for recs in w.values() for r in recs]
        summary[sysname] = fig

    cols = [
        ("system", None, 19),
        ("down1 MB/s", "download1_mbps", 10),
        ("down8 MB/s", "download8_mbps", 10),
        ("up1 MB/s", "upload1_mbps", 9),
        ("up8 MB/s", "upload8_mbps", 9),
        ("setup p50 us", "setup_p50_us", 12),
        ("p99 us", "setup_p99_us", 8),
        ("rtt p50 us", "rtt_p50_us", 10),
        ("KiB/idle conn", "idle_rss_kib_per_conn", 13),
        ("KiB/idle both", "idle_rss_all_kib_per_conn", 13),
        ("burst s", "burst_s", 7),
        ("CPU s/GiB", "cpu_s_per_gib", 9),
        ("client CPU%", "client_cpu_max_pct", 11),
    ]

    def cell(v, width):
        if v is None:
            return "-".rjust(width)
        if isinstance(v, str):
            return v.ljust(width)
        return (f"{v:.3f}" if abs(v) < 10 else f"{v:.0f}" if abs(v) >= 100 else f"{v:.1f}").rjust(width)

    print("  ".join(cell(title, w) if key is None else title.rjust(w) for title, key, w in cols))
    for sysname in order:
        fig = summary[sysname]
        print("  ".join(cell(sysname, w) if key is None else cell(fig[key], w) for title, key, w in cols))
    print("(medians over runs; MB/s = 10^6 bytes/s; CPU s/GiB of the proxy processes, client plus server side,"
          " over download1+upload1; KiB per idle connection of the client-side proxy process, and of"
          " both sides (proxy plus node, ssh plus sshd, ss-local plus ss-server);"
          " burst s: until BENCH_IDLE_CONNS connections opened at once have all echoed;"
          " rtt: one 100-byte echo over a connection already open)")

    phased = [s for s in order if summary[s].get("setup_echo_p50_us") is not None]
    if phased:
        print()
        print("setup phases, p50 us (TCP connect, method exchange, SOCKS request, first echo; a tunnel's"
              " open round trip falls in the echo when the proxy replies to the request at once):")
        for sysname in phased:
            print("  " + cell(sysname, 19) + "  " +
                  "  ".join(f"{p} {cell(summary[sysname][f'setup_{p}_p50_us'], 4).strip()}" for p in SETUP_PHASES))

    def get(sysname, key):
        return summary.get(sysname, {}).get(key)

    def ratio(a, b):
        return a / b if a is not None and b else None

    targets = []

    def target(name, value, goal, higher_is_better):
        ok = None if value is None else (value >= goal if higher_is_better else value <= goal)
        targets.append({"target": name, "value": value, "goal": goal,
                        "goal_kind": ">=" if higher_is_better else "<=", "met": ok})

    for d in ("download1", "upload1"):
        target(f"1. olvex-h2-p1300 / ssh-aes128gcm, {d}",
               ratio(get("olvex-h2-p1300", d + "_mbps"), get("ssh-aes128gcm", d + "_mbps")), 1.5, True)
    for d in ("download1", "upload1"):
        target(f"2. olvex-h3-p1300 / olvex-h2-p1300, {d}",
               ratio(get("olvex-h3-p1300", d + "_mbps"), get("olvex-h2-p1300", d + "_mbps")), 0.8, True)
    for v in ("olvex-h2-p1300", "olvex-h3-p1300"):
        target(f"3. CPU s/GiB {v} / ssh-aes128gcm",
               ratio(get(v, "cpu_s_per_gib"), get("ssh-aes128gcm", "cpu_s_per_gib")), 1.0, False)
    for v in ("olvex-h2-p1300", "olvex-h3-p1300"):
        target(f"4. KiB per idle connection, proxy plus node, {v} (absolute)",
               get(v, "idle_rss_all_kib_per_conn"), 24.0, False)
    for v in ("olvex-h2-p1300", "olvex-h3-p1300"):
        target(f"5. setup p50 {v} / ss-chacha20",
               ratio(get(v, "setup_p50_us"), get("ss-chacha20", "setup_p50_us")), 1.0, False)

    for v in ("olvex-h2-p1300", "olvex-h3-p1300"):
        target(f"6. seconds until 1000 connections opened at once have all echoed, {v} (absolute)",
               get(v, "burst_s"), 5.0, False)

    print()
    print("targets:")
    for t in targets:
        v = "n/a" if t["value"] is None else f"{t['value']:.2f}"
        met = {True: "met", False: "NOT met", None: "not measured"}[t["met"]]
        print(f"  {t['target']}: {v} (goal {t['goal_kind']} {t['goal']}) {met}")
    # What the least possible work per byte, and the least possible setup, reach against the same
    # peers: a target beyond these ratios cannot be met by any tunnel that keeps the wire values.
    # (floor, peer, figure, label, what the ratio bounds); {r} is the ratio.
    floor_ratios = [
        ("floor-p1300", "ssh-aes128gcm", "download1_mbps", "download1", "target 1 can be met only below this"),
        ("floor-p1300", "ssh-aes128gcm", "upload1_mbps", "upload1", "target 1 can be met only below this"),
        ("floor-p1300", "ssh-aes128gcm", "cpu_s_per_gib", None, "target 3 needs olvex within 1/{r} of the floor"),
        ("floor-quic-p1300", "olvex-h2-p1300", "download1_mbps", "download1",
         "target 2 can be met only if this is at least 0.8"),
        ("floor-quic-p1300", "olvex-h2-p1300", "upload1_mbps", "upload1",
         "target 2 can be met only if this is at least 0.8"),
        ("floor-quic-p1300", "ssh-aes128gcm", "cpu_s_per_gib", None,
         "target 3 on HTTP/3 can be met only if this is at most 1.0"),
        ("floor-mux-p1300", "ss-chacha20", "setup_p50_us", None, "target 5 can be met only if this is below 1.0"),
    ]
    floor_lines = []
    for floor, peer, figure, label, bound in floor_ratios:
        r = ratio(get(floor, figure), get(peer, figure))
        if r is None:
            continue
        what = {"cpu_s_per_gib": "CPU s/GiB ", "setup_p50_us": "setup p50 "}.get(figure, "")
        tail = f", {label}" if label else ""
        floor_lines.append(f"  {what}{floor} / {peer}{tail}: {r:.2f} ({bound.format(r=f'{r:.2f}')})")
    if floor_lines:
        print()
        print("yardstick (floor-p1300, the least work per byte with 16384-byte client reads, 1300-byte frames"
              " and records of at most 16384 bytes;"
              " floor-quic-p1300, the same in 1452-byte packets over UDP, each sealed as QUIC seals it;"
              " floor-mux-p1300, the least setup time with our SOCKS5 handshake and an answered open):")
        print("\n".join(floor_lines))
    # A/B (BENCH_VS): this build against the other, figure by figure, medians over the rounds.
    pairs = [s for s in order if s + "@vs" in summary]
    if pairs:
        print()
        print("A/B, this build / BENCH_VS build (medians of alternating rounds):")
        keys = [k for _, k, _ in cols if k is not None and k != "client_cpu_max_pct"]
        for s in pairs:
            parts = []
            for k in keys:
                r = ratio(get(s, k), get(s + "@vs", k))
                parts.append(f"{k} {'n/a' if r is None else f'{r:.2f}'}")
            print(f"  {s}: " + ", ".join(parts))
    bad_client = [s for s in order if (get(s, "client_cpu_max_pct") or 0) > 90]
    if bad_client:
        print("WARNING: the client used over 90% of its CPU share in " + ", ".join(bad_client) +
              ": the client may limit those figures")

    with open(out_path, "w") as f:
        json.dump({"systems": summary, "targets": targets, "records": records}, f, indent=1)
    print(f"\nJSON: {out_path}")


if __name__ == "__main__":
    main()
