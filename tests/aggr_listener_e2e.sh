#!/usr/bin/env bash
# The aggregator sender task (through tests/aggr_send) against the test
# listener: binary over UDP (datagram sizes checked independently with tshark
# on loopback), plain over UDP, binary over a Unix socket, and the plain
# protocol with a listening socket path first in the address list. Every run
# must deliver every point with no violation, and the per-name sums of the
# binary and plain runs must agree.
set -u
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
send="$build/tests/aggr_send"
listener="$here/peers/aggr_listener.py"
[ -x "$send" ] || { echo "aggr_send not built"; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 missing"; exit 77; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.err; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

# start_listener NAME ARGS...: starts the listener, waits for its ready file.
start_listener() {
  local name="$1"; shift
  python3 "$listener" "$@" --out "$dir/$name.jsonl" --summary "$dir/$name.sum" \
    --ready "$dir/$name.ready" 2>"$dir/$name.err" &
  lpid=$!
  pids+=("$lpid")
  for _ in $(seq 100); do [ -f "$dir/$name.ready" ] && return 0; sleep 0.1; done
  fail "listener $name not ready"
}
# stop_listener: SIGTERM, then its exit status (1 = violations).
stop_listener() {
  kill -TERM "$lpid"
  wait "$lpid"
  return $?
}
# summary NAME EXPR: evaluates a Python expression over the summary dict s.
summary() { python3 -c "import json,sys; s=json.load(open('$dir/$1.sum')); print($2)"; }

S=20; P=100; L=50
want_points=$((S * (P + 1)))

# 1. binary over UDP, with tshark watching the datagrams
start_listener bin_udp --udp 127.0.0.1:0 --proto bin
port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$dir/bin_udp.ready")
have_tshark=0
if command -v tshark >/dev/null && [ "$(id -u)" -eq 0 ]; then
  tshark -i lo -f "udp dst port $port" -w "$dir/bin_udp.pcap" -q 2>"$dir/tshark.err" &
  tpid=$!
  pids+=("$tpid")
  for _ in $(seq 100); do grep -q "Capturing on" "$dir/tshark.err" && break; sleep 0.1; done
  grep -q "Capturing on" "$dir/tshark.err" && have_tshark=1
fi
timeout 60 "$send" --uri "127.0.0.1:$port" --proto bin --samples $S --points $P --name-len $L --interval-ms 20 \
  >"$dir/send1.err" 2>&1 || fail "aggr_send (binary, udp) failed"
sleep 0.5
stop_listener || fail "binary udp: listener reported violations"
[ "$(summary bin_udp "s['points']")" -eq "$want_points" ] || fail "binary udp: $(summary bin_udp "s['points']") points, want $want_points"
[ "$(summary bin_udp "max(s['datagram_sizes'])")" -le 508 ] || fail "binary udp: datagram over 508 bytes"
[ "$(summary bin_udp "s['counts']['agents.qm_docdb_query.metrics_sent.count']")" -eq "$S" ] || fail "self-metric count"
if [ "$have_tshark" -eq 1 ]; then
  sleep 1
  kill -INT "$tpid"; wait "$tpid" 2>/dev/null
  sizes=$(tshark -r "$dir/bin_udp.pcap" -T fields -e udp.length 2>/dev/null)
  n=$(echo "$sizes" | grep -c .)
  # tshark may start listening a moment after it says so: it must see most
  # datagrams, never more than the listener received
  got=$(summary bin_udp "len(s['datagram_sizes'])")
  [ "$n" -le "$got" ] && [ "$((n * 10))" -ge "$((got * 9))" ] || fail "tshark saw $n datagrams, the listener $got"
  over=$(echo "$sizes" | awk '$1 - 8 > 508' | wc -l)
  [ "$over" -eq 0 ] || fail "tshark: $over datagrams with more than 508 bytes of payload"
  echo "tshark: $n datagrams, largest payload $(echo "$sizes" | awk '{ if ($1 - 8 > m) m = $1 - 8 } END { print m }') bytes"
else
  echo "tshark check skipped (no tshark or not root)"
fi

# 2. plain over UDP: the same points, the same sums
start_listener plain_udp --udp 127.0.0.1:0 --proto plain
port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$dir/plain_udp.ready")
timeout 60 "$send" --uri "127.0.0.1:$port" --proto plain --samples $S --points $P --name-len $L \
  >"$dir/send2.err" 2>&1 || fail "aggr_send (plain, udp) failed"
sleep 0.5
stop_listener || fail "plain udp: listener reported violations"
[ "$(summary plain_udp "s['points']")" -eq "$want_points" ] || fail "plain udp: wrong point count"
python3 - "$dir/bin_udp.sum" "$dir/plain_udp.sum" <<'EOF' || fail "binary and plain sums differ"
import json, sys
a, b = (json.load(open(p))["sums"] for p in sys.argv[1:3])
sys.exit(0 if a == b else 1)
EOF

# 3. binary over a Unix stream socket
sock="$dir/aggr.sock"
start_listener bin_unix --unix "$sock" --proto bin
timeout 60 "$send" --uri "$sock" --proto bin --samples $S --points 700 --name-len 60 \
  >"$dir/send3.err" 2>&1 || fail "aggr_send (binary, unix) failed"
sleep 0.5
stop_listener || fail "binary unix: listener reported violations"
[ "$(summary bin_unix "s['points']")" -eq $((S * 701)) ] || fail "binary unix: wrong point count"
[ "$(summary bin_unix "s['sums']['aggr_send.p699.'.ljust(60, 'x')]")" = "$((S * 700)).0" ] || fail "binary unix: wrong sum"

# 4. plain protocol, a listening socket path first: it is skipped for the UDP address
start_listener skip_udp --udp 127.0.0.1:0 --unix "$dir/plain.sock" --proto plain
port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$dir/skip_udp.ready")
timeout 60 "$send" --uri "$dir/plain.sock" --uri "127.0.0.1:$port" --proto plain --samples 3 --points 5 \
  >"$dir/send4.err" 2>&1 || fail "aggr_send (plain, path first) failed"
sleep 0.5
stop_listener || fail "plain with a path first: violations"
grep -q "Ignoring aggregator URI $dir/plain.sock: the plain protocol needs a datagram address" "$dir/send4.err" \
  || fail "no Ignoring line for the socket path"
grep -q "Using aggregator URI 127.0.0.1:$port" "$dir/send4.err" || fail "UDP address not used"
[ "$(summary skip_udp "s['points']")" -eq 18 ] || fail "plain with a path first: wrong point count"

echo "ok"
