#!/usr/bin/env bash
# The agent over a capture of N identical finds of known latency (a pipe held
# open a few seconds, so that ticks follow the last event), sending to the test
# aggregator over UDP and over a Unix socket, in the binary and the plain
# protocol: the sums per point name are what the capture implies and the same
# in both protocols. Then the aggregator restarts mid-run: the agent survives
# and every second after the restart arrives.
set -u
build="$1"
src="$(cd "$(dirname "$0")/.." && pwd)"
agent="$build/qm-docdb-query"
gen="$build/qm-metrics-capture"
listener="$src/tests/peers/aggr_listener.py"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
[ -x "$agent" ] && [ -x "$gen" ] || { echo "programs not built"; exit 1; }

N=300 LAT=3000 E=25
"$gen" "$work/finds.pcap" $N $LAT $E || fail "capture generator"

# start_listener NAME ARGS...: starts the test aggregator, waits until bound.
start_listener() {
  local name=$1
  shift
  rm -f "$work/$name.ready"
  python3 "$listener" "$@" --out "$work/$name.jsonl" --summary "$work/$name.summary" \
    --violations "$work/$name.violations" --ready "$work/$name.ready" 2>"$work/$name.listener.log" &
  lpid=$!
  pids+=("$lpid")
  for _ in $(seq 100); do [ -f "$work/$name.ready" ] && return 0; sleep 0.1; done
  fail "$name: listener not ready"
}
stop_listener() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}

# run_agent NAME URI BINPROTO FEEDER: the agent over a fifo fed by FEEDER.
run_agent() {
  local name=$1 uri=$2 bin=$3 feeder=$4
  local fifo="$work/$name.fifo"
  mkfifo "$fifo"
  ( eval "$feeder" ) >"$fifo" &
  local fpid=$!
  pids+=("$fpid")
  timeout 60 "$agent" --log-type=stderr --log-level=4 --host-id=7 --binding=10.2.0.1:27017 \
    --dump-file="$fifo" --aggr-uri="$uri" --aggr-bin-proto="$bin" --api-uri=http://127.0.0.1:1/api \
    --api-token=t --fetch-config=false --lock-dir="$work/lock" --config-file-strict=false >"$work/$name.log" 2>&1
  rc=$?
  # an agent that ended before opening the fifo leaves its feeder blocked
  kill "$fpid" 2>/dev/null
  wait "$fpid" 2>/dev/null
  [ "$rc" -eq 0 ] || fail "$name: agent exit status $rc"
}

# check NAME: the sums of the run's summary against the capture.
check() {
  local name=$1
  python3 - "$work/$name.summary" "$work/$name.jsonl" $N $LAT $E "$name" <<'PY' || fail "$1: wrong sums"
import json, sys
summary, points, n, lat, e, name = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
s = json.load(open(summary))
sums = s["sums"]
if s["violations"]:
    sys.exit("%s: %d protocol violations" % (name, s["violations"]))
want = {
    "host.totals.queries.tput": n,
    "host.totals.queries.time_us": n * lat,
    "host.totals.queries.latency.band_0001000us_0005000us.count": n,
    "host.totals.queries.latency.band_0000500us_0001000us.count": 0,
    "host.totals.queries.latency.band_0005000us_0010000us.count": 0,
    "host.totals.queries.errors.tput": e,
    "host.totals.queries.errors.docdb.tput": e,
    "host.totals.queries.errors.11000.tput": e,
    "host.totals.queries.errors.docdb.11000.tput": e,
    "host.dbs.shop.tput": n,
    "host.dbs.shop.time_us": n * lat,
    "host.dbs.shop.errors.11000.tput": e,
    "host.verbs.find.tput": n,
    "host.verbs.find.errors.tput": e,
}
bad = ["%s: %s = %r, want %r" % (name, k, sums.get(k), v) for k, v in want.items() if sums.get(k) != v]
perq = [k for k in sums if k.startswith("host.queries.q.") and k.endswith(".tput") and k.count(".") == 4]
if len(perq) != 1 or sums[perq[0]] != n:
    bad.append("%s: per-query families %r" % (name, {k: sums[k] for k in perq}))
callers = [k for k in sums if k.startswith("host.callers.") and k.endswith(".tput") and ".errors" not in k]
if len(callers) != 1 or sums[callers[0]] != n:
    bad.append("%s: caller families %r" % (name, {k: sums[k] for k in callers}))
p99 = set()
running = []
for line in open(points):
    p = json.loads(line)
    if p["name"] == "host.totals.queries.p99_latency_us":
        p99.add(p["value"])
    if p["name"] == "agents.qm_docdb_query.queries.tput":
        running.append(p["value"])
        if p["type"] != "d":
            bad.append("running total of type %s" % p["type"])
if p99 != {float(lat)}:
    bad.append("%s: p99 values %r" % (name, p99))
if not running or max(running) != n:
    bad.append("%s: running totals %r" % (name, running[-3:]))
if bad:
    sys.exit("\n".join(bad))
json.dump({k: v for k, v in sums.items() if k.startswith("host.") and "p99" not in k},
          open(summary + ".host", "w"), sort_keys=True)
PY
}

feed="cat '$work/finds.pcap'; sleep 3"

# UDP, binary and plain.
for proto in bin plain; do
  start_listener "udp-$proto" --udp 127.0.0.1:0 --proto "$proto"
  port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$work/udp-$proto.ready")
  run_agent "udp-$proto" "127.0.0.1:$port" $([ $proto = bin ] && echo true || echo false) "$feed"
  stop_listener "$lpid"
  check "udp-$proto"
done
cmp -s "$work/udp-bin.summary.host" "$work/udp-plain.summary.host" || fail "binary and plain sums differ"

# Unix stream, binary; the plain protocol skips the socket path and goes on to UDP.
start_listener unix-bin --unix "$work/aggr.sock" --proto bin
run_agent unix-bin "$work/aggr.sock" true "$feed"
stop_listener "$lpid"
check unix-bin
cmp -s "$work/udp-bin.summary.host" "$work/unix-bin.summary.host" || fail "UDP and Unix sums differ"

start_listener unix-plain --udp 127.0.0.1:0 --proto plain
port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$work/unix-plain.ready")
run_agent unix-plain "$work/nothing.sock,127.0.0.1:$port" false "$feed"
stop_listener "$lpid"
check unix-plain
grep -q "Ignoring aggregator URI $work/nothing.sock" "$work/unix-plain.log" || fail "no 'Ignoring aggregator URI' line"

# The aggregator restarts mid-run: the first half of the capture before, the
# second half after; the agent never dies and the second listener receives
# every event of the second half.
python3 - "$work/finds.pcap" "$work/half1.pcap" "$work/half2.pcap" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
off, recs = 24, []
while off < len(data):
    incl = struct.unpack_from("<I", data, off + 8)[0]
    recs.append((off, off + 16 + incl))
    off += 16 + incl
# 3 handshake packets, then request/reply pairs: split after half of the pairs
pairs = (len(recs) - 6) // 2
cut = recs[3 + 2 * (pairs // 2)][0]
open(sys.argv[2], "wb").write(data[:cut])
open(sys.argv[3], "wb").write(data[cut:])
PY
start_listener restart1 --unix "$work/aggr.sock" --proto bin
l1=$lpid
restart_feed="cat '$work/half1.pcap'; sleep 2.5; touch '$work/restart.now'; for i in \$(seq 100); do [ -f '$work/restarted' ] && break; sleep 0.1; done; sleep 2.5; cat '$work/half2.pcap'; sleep 3"
(
  for _ in $(seq 200); do [ -f "$work/restart.now" ] && break; sleep 0.1; done
  stop_listener "$l1"
  start_listener restart2 --unix "$work/aggr.sock" --proto bin
  echo "$lpid" >"$work/restart2.pid"
  touch "$work/restarted"
) &
pids+=($!)
run_agent restart-agent "$work/aggr.sock" true "$restart_feed"
stop_listener "$(cat "$work/restart2.pid")"
wait
python3 - "$work/restart1.summary" "$work/restart2.summary" $N <<'PY' || fail "restart: events lost"
import json, sys
a, b, n = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3])
first = a["sums"].get("host.totals.queries.tput", 0)
second = b["sums"].get("host.totals.queries.tput", 0)
half = (n // 2)
if first != half or second != n - half:
    sys.exit("before restart %r (want %d), after %r (want %d)" % (first, half, second, n - half))
PY
# Sketch sizes that cannot be built are refused at start-up with status 1.
for bad in --max-sample-slots=2000000 --max-avg-digest-rate=NaN --max-avg-digest-rate=1e300 --max-tag-slots=99999999; do
  timeout 20 "$agent" --log-type=stderr --host-id=7 --binding=10.2.0.1:27017 --dump-file=/nonexistent --aggr-uri=127.0.0.1:9 \
    --api-uri=http://127.0.0.1:1/api --api-token=t --fetch-config=false --lock-dir="$work/lock" --config-file-strict=false "$bad" >"$work/bad.log" 2>&1
  rc=$?
  [ "$rc" -eq 1 ] || fail "$bad: exit status $rc"
  grep -q '\[FATAL\].*max-' "$work/bad.log" || fail "$bad: no FATAL line naming the option"
done

echo "ok: $N finds over UDP and Unix, binary and plain; aggregator restart survived"
