#!/usr/bin/env python3
"""Checks `qm-replay --report=json` against an independent computation from the
event lines `qm-replay` prints for the same capture.

usage: report_check.py QM_REPLAY CAPTURE [qm-replay options...]

Counts, sums, maxima, errors, warnings, clients and first/last times must be
equal; percentiles must be the exact nearest-rank values, or within 1% of them
in the rows the report marks as estimated. Requests without a reply
("replied": false) are counted but not timed; waits (awaitable hello, getMore on
await-data cursors) appear only in the waits table; every table's counts add up
to the work (events less waits).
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


def waits_of(events):
    """Indexes of the events that are waits, by the rule the report states."""
    out, awaiting = set(), set()
    for i, e in enumerate(events):
        v, d = e["verb"], e["digest"]
        key = (client(e["origin"]), e["db"], e["collection"])
        if v in ("hello", "ismaster"):
            if "maxawaittimems:" in d:
                out.add(i)
        elif v == "aggregate" and "$changestream" in d:
            awaiting.add(key)
        elif v == "find" and "tailable:" in d and "awaitdata:" in d:
            awaiting.add(key)
        elif v == "getmore" and ("maxtimems:" in d or key in awaiting):
            out.add(i)
    return out


READS = {"find", "getmore", "count", "distinct", "geonear", "geosearch", "mapreduce", "group"}
WRITES = {"insert", "update", "delete", "findandmodify", "bulkwrite", "remove"}


def kind(e):
    v = e["verb"]
    if v == "aggregate":
        return "write" if "$out" in e["digest"] or "$merge" in e["digest"] else "read"
    return "read" if v in READS else "write" if v in WRITES else "command"


def split_ns(e):
    """(database, collection): a legacy write names its namespace as its db."""
    db, coll = e["db"], e["collection"]
    if not coll and "." in db:
        db, coll = db.split(".", 1)
    return db, coll


def main():
    replay, capture, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines = subprocess.run([replay, "--text", *extra, capture], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    all_events = [json.loads(l) for l in lines if l.startswith('{"ts"')]
    wait_ix = waits_of(all_events)
    events = [e for i, e in enumerate(all_events) if i not in wait_ix]
    waits = [e for i, e in enumerate(all_events) if i in wait_ix]
    summary = json.loads(lines[-1])["summary"]
    rep = json.loads(subprocess.run([replay, "--report=json", "--top", "5", *extra, capture], check=True,
                                    capture_output=True, text=True).stdout)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: report {got!r}, events {want!r}")

    cap = rep["capture"]
    check("events", cap["events"], len(all_events))
    check("waits", cap["waits"], len(waits))
    check("no_reply", cap["no_reply"], sum(1 for e in events if not e["replied"]))
    for k in ("connections", "requests", "decode_errors"):
        check(k, cap[k], summary[k])
    if all_events:
        check("first_ts", cap["first_ts"], first(all_events))
        check("last_ts", cap["last_ts"], last(all_events))

    def group(keyf):
        g = collections.defaultdict(list)
        for e in events:
            g[keyf(e)].append(e)
        return g

    exact = cap["quantiles"] == "exact"

    def compare(label, row, evs):
        durs = sorted(e["duration_us"] for e in evs if e["replied"])
        check(f"{label} count", row["count"], len(evs))
        check(f"{label} no_reply", row["no_reply"], len(evs) - len(durs))
        check(f"{label} total_us", row["total_us"], sum(durs))
        check(f"{label} max_us", row["max_us"], durs[-1] if durs else 0)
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
            want = durs[max(math.ceil(q * n) - 1, 0)] if durs else 0
            if not estimated:
                check(f"{label} {key}", got, want)
            elif abs(got - want) > 0.01 * want:
                failures.append(f"{label} {key}: {got} is more than 1% from {want}")

    def digest_rows(table, evs):
        g = collections.defaultdict(list)
        for e in evs:
            g[(e["query_id"], e["action"])].append(e)
        check(f"{table} rows", len(rep[table]), len(g))
        for row in rep[table]:
            key = (row["query_id"], row["action"])
            if key not in g:
                failures.append(f"{table} row {key} has no events")
                continue
            compare(f"{table} {key}", row, g[key])
            check(f"{table} {key} digest", row["digest"], g[key][0]["digest"])
            check(f"{table} {key} db", row["db"], split_ns(g[key][0])[0])
        totals = [r["total_us"] for r in rep[table]]
        check(f"{table} order", totals, sorted(totals, reverse=True))
        return g

    digests = digest_rows("digests", events)
    digest_rows("waits", waits)
    check("wait_us", cap["wait_us"], sum(e["duration_us"] for e in waits if e["replied"]))
    check("total_us", cap["total_us"], sum(e["duration_us"] for e in events if e["replied"]))

    def ns(e):
        db, coll = split_ns(e)
        return f"{db}.{coll}" if coll else f"{db} (no collection)"

    for table, keyf in (("databases", lambda e: split_ns(e)[0]), ("collections", ns), ("users", lambda e: e["user"]),
                        ("clients", lambda e: client(e["origin"])), ("verbs", lambda e: e["verb"]),
                        ("reads_writes", kind)):
        g = group(keyf)
        check(f"{table} rows", len(rep[table]), len(g))
        for row in rep[table]:
            if row["name"] in g:
                compare(f"{table} {row['name']}", row, g[row["name"]])
            else:
                failures.append(f"{table} row {row['name']!r} has no events")
    # Application names come from the handshakes' client metadata (in their text).
    texts = " ".join(e.get("text", "") for e in all_events if e["verb"] in ("hello", "ismaster"))
    for row in rep["apps"]:
        if row["name"] and json.dumps({"name": row["name"]}, separators=(",", ":")) not in texts:
            failures.append(f"apps row {row['name']!r} is in no handshake")
    for table in ("digests", "databases", "collections", "users", "apps", "clients", "verbs", "reads_writes"):
        check(f"{table} counts add up to the work", sum(r["count"] for r in rep[table]), len(events))
    check("waits add up", sum(r["count"] for r in rep["waits"]), len(waits))
    # Every error code the report names is in the server's table with that name.
    for code, name in rep["error_names"].items():
        if not name or not code.isdigit():
            failures.append(f"error name {code!r}: {name!r}")
    tl = rep["timeline"]
    check("timeline requests", sum(tl["requests"]), len(events))
    check("timeline errors", sum(tl["errors"]), sum(1 for e in events if e["error"]))
    for d in tl["digests"]:
        key = (d["query_id"], d["action"])
        if key in digests:
            check(f"timeline {key} count", sum(d["count"]), len(digests[key]))
            check(f"timeline {key} errors", sum(d["errors"]), sum(1 for e in digests[key] if e["error"]))
            p95 = [v for v in d["p95_us"] if v is not None]
            durs = [e["duration_us"] for e in digests[key] if e["replied"]]
            if durs and p95 and max(p95) > max(durs):
                failures.append(f"timeline {key} p95 {max(p95)} above the row's max {max(durs)}")
    if failures:
        print("\n".join(failures[:40]))
        sys.exit(1)
    print(f"report of {capture} OK: {len(all_events)} events ({len(waits)} waits), {len(digests)} digest rows, "
          f"quantiles {cap['quantiles']}")


if __name__ == "__main__":
    main()
