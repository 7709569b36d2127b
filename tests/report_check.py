#!/usr/bin/env python3
"""Checks `qm-replay --report=json` against an independent computation from the
event lines `qm-replay` prints for the same capture.

usage: report_check.py QM_REPLAY CAPTURE [qm-replay options...]

Counts, sums, maxima, errors, warnings, clients and first/last times must be
equal; percentiles must be the exact nearest-rank values, or within 1% of them
in the rows the report marks as estimated.
"""
import collections
import json
import math
import subprocess
import sys


def client(origin):
    if origin.startswith("["):
        return origin[1:origin.index("]")] if "]" in origin else origin
    return origin.rsplit(":", 1)[0] if origin.count(":") == 1 else origin


def tsns(ts):
    """RFC 3339 UTC text with up to 9 fraction digits -> Unix nanoseconds."""
    import datetime
    base, frac = ts.rstrip("Z"), "0"
    if "." in base:
        base, frac = base.split(".")
    sec = datetime.datetime.fromisoformat(base).replace(tzinfo=datetime.timezone.utc).timestamp()
    return int(sec) * 1_000_000_000 + int(frac.ljust(9, "0")[:9])


def first(evs):
    return min((e["ts"] for e in evs), key=tsns)


def last(evs):
    return max((e["ts"] for e in evs), key=tsns)


def main():
    replay, capture, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines = subprocess.run([replay, *extra, capture], check=True, capture_output=True, text=True).stdout.splitlines()
    events = [json.loads(l) for l in lines if l.startswith('{"ts"')]
    summary = json.loads(lines[-1])["summary"]
    rep = json.loads(subprocess.run([replay, "--report=json", "--top", "5", *extra, capture], check=True,
                                    capture_output=True, text=True).stdout)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: report {got!r}, events {want!r}")

    cap = rep["capture"]
    check("events", cap["events"], len(events))
    for k in ("connections", "requests", "decode_errors"):
        check(k, cap[k], summary[k])
    if events:
        check("first_ts", cap["first_ts"], first(events))
        check("last_ts", cap["last_ts"], last(events))

    def group(keyf):
        g = collections.defaultdict(list)
        for e in events:
            g[keyf(e)].append(e)
        return g

    exact = cap["quantiles"] == "exact"

    def compare(label, row, evs):
        durs = sorted(e["duration_us"] for e in evs)
        check(f"{label} count", row["count"], len(evs))
        check(f"{label} total_us", row["total_us"], sum(durs))
        check(f"{label} max_us", row["max_us"], durs[-1])
        errs = collections.Counter(e["error"] for e in evs if e["error"])
        check(f"{label} errors", row["errors"], dict(errs))
        check(f"{label} warnings", row["warnings"], sum(e["warnings"] for e in evs))
        check(f"{label} clients", row["clients"], len({client(e["origin"]) for e in evs}))
        check(f"{label} first_ts", row["first_ts"], first(evs))
        check(f"{label} last_ts", row["last_ts"], last(evs))
        n = len(durs)
        estimated = row.get("quantiles") == "estimated"
        if estimated and exact:
            failures.append(f"{label}: estimated percentiles in a report that says they are exact")
        for q, key in ((0.5, "p50_us"), (0.95, "p95_us"), (0.99, "p99_us")):
            got = row[key]
            # nearest rank: the value at rank ceil(q*n)
            want = durs[max(math.ceil(q * n) - 1, 0)]
            if not estimated:
                check(f"{label} {key}", got, want)
            elif abs(got - want) > 0.01 * want:
                failures.append(f"{label} {key}: {got} is more than 1% from {want}")

    digests = group(lambda e: (e["query_id"], e["action"]))
    check("digest rows", len(rep["digests"]), len(digests))
    for row in rep["digests"]:
        key = (row["query_id"], row["action"])
        if key not in digests:
            failures.append(f"digest row {key} has no events")
            continue
        evs = digests[key]
        compare(f"digest {key}", row, evs)
        check(f"digest {key} digest", row["digest"], evs[0]["digest"])
        check(f"digest {key} db", row["db"], evs[0]["db"])
    totals = [r["total_us"] for r in rep["digests"]]
    check("digest order", totals, sorted(totals, reverse=True))
    for table, keyf in (("databases", lambda e: e["db"]), ("clients", lambda e: client(e["origin"])),
                        ("verbs", lambda e: e["verb"])):
        g = group(keyf)
        check(f"{table} rows", len(rep[table]), len(g))
        for row in rep[table]:
            if row["name"] in g:
                compare(f"{table} {row['name']}", row, g[row["name"]])
            else:
                failures.append(f"{table} row {row['name']!r} has no events")
    if failures:
        print("\n".join(failures[:40]))
        sys.exit(1)
    print(f"report of {capture} OK: {len(events)} events, {len(digests)} digest rows, quantiles {cap['quantiles']}")


if __name__ == "__main__":
    main()
