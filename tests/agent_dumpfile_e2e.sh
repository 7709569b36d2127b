#!/usr/bin/env bash
# Runs the agent over the crafted sample capture and checks that it starts,
# decodes every query of the capture (the same events the offline tool finds),
# shuts down in order and exits with status 0.
set -u
build="$1"
agent="$build/qm-docdb-query"
replay="$build/qm-replay"
sample="$build/sample.pcap"
fail() { echo "FAIL: $*"; echo "--- agent output:"; cat "$out"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# The API is never the default (remote) one: nothing listens on this loopback port.
lockdir=$(mktemp -d)
trap 'rm -rf "$out" "$lockdir"' EXIT
noapi="--api-uri=http://127.0.0.1:1/api --fetch-config=false --api-token=test-token --lock-dir=$lockdir/lock"

[ -x "$agent" ] && [ -x "$replay" ] && [ -f "$sample" ] || { echo "programs or sample capture not built"; exit 1; }

# The capture comes through a pipe held open 3 s after its last byte, so that
# the metrics of its last events are sent before the run shuts down; the
# points go to the test aggregator on loopback.
listener="$(cd "$(dirname "$0")" && pwd)/peers/aggr_listener.py"
work=$(mktemp -d)
trap 'kill $lpid 2>/dev/null; rm -rf "$out" "$work"' EXIT
python3 "$listener" --udp 127.0.0.1:0 --out "$work/points" --ready "$work/ready" 2>/dev/null &
lpid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
port=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$work/ready")
[ -n "$port" ] || fail "test aggregator not ready"
mkfifo "$work/fifo"
( cat "$sample"; sleep 3 ) >"$work/fifo" &
timeout 60 "$agent" --log-type=stderr --log-level=6 --host-id=7 --binding=10.1.0.1:27017 \
  --dump-file="$work/fifo" --aggr-uri="127.0.0.1:$port" $noapi \
  --config-file-strict=false >"$out" 2>&1
rc=$?
kill $lpid 2>/dev/null
[ "$rc" -eq 0 ] || fail "exit status $rc"
grep -q '\[INFO\] pid\[[0-9]*\] qm-docdb-query version 1.9.124 (sync/1) on host 7 starting, binding to 10.1.0.1:27017' "$out" \
  || fail "no start-up line"
grep -q "creating qm-docdb-query sniffer agent for file: $work/fifo" "$out" || fail "no sniffer line"
# The orderly shutdown ends with the exit line (not the exit watchdog's). Tasks
# the shutdown does not stop, such as the digest sender, may still log a line
# in the moment before the process ends.
grep -q '\[INFO\] pid\[[0-9]*\] qm-docdb-query version 1.9.124 exiting main$' "$out" || fail "no exit line"
! grep -q 'exiting main\. ' "$out" || fail "the exit watchdog ended the run"
sed -n '/exiting main$/,$p' "$out" | sed 1d | grep -v '\[WARN\] pid\[[0-9]*\] error sending [0-9]* digests to the API' \
  | grep -q . && fail "lines other than the digest sender's after the exit line"

# every decoded event is counted by the metrics engine (its running total)
want=$("$replay" --binding 10.1.0.1:27017 "$sample" | grep -c '"query_id"')
got=$(python3 -c 'import json,sys
v=[json.loads(l)["value"] for l in open(sys.argv[1]) if "\"agents.qm_docdb_query.queries.tput\"" in l]
print(int(max(v)) if v else 0)' "$work/points")
[ "$want" -gt 0 ] || fail "the offline tool found no events"
[ "$got" -eq "$want" ] || fail "agent counted $got events, offline tool $want"

# a capture file that cannot be read ends the agent with status 1 and a FATAL line
timeout 20 "$agent" --log-type=stderr --host-id=7 --binding=10.1.0.1:27017 \
  --dump-file=/nonexistent/x.pcap --aggr-uri=127.0.0.1:9 $noapi \
  --config-file-strict=false >"$out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "unreadable capture: exit status $rc"
grep -q '\[FATAL\] .*error creating sniffer: ' "$out" || fail "unreadable capture: no FATAL line"
# a file run that decodes no request says on standard error what the capture
# held instead: here the server's port is 27019, not the bound 27017
src="$(cd "$(dirname "$0")" && pwd)"
timeout 30 "$agent" --log-type=stderr --host-id=7 --binding=0.0.0.0:27017 \
  --dump-file="$src/data/drivers/node-zlib.pcap" --aggr-uri=127.0.0.1:9 $noapi \
  --config-file-strict=false >"$out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "nothing found: exit status $rc"
grep -q '^qm-docdb-query: no request was decoded from .*node-zlib.pcap with the binding 0.0.0.0:27017' "$out" \
  || fail "nothing found: no explanation"
grep -q 'busiest TCP ports (share of the TCP segments to or from each): 27019 (100.0%)' "$out" \
  || fail "nothing found: no busiest ports"
grep -q 'try --binding=0.0.0.0:27019' "$out" || fail "nothing found: no binding to try"

# a compressed capture: named as such before the start ends
if command -v zstd >/dev/null; then
  zstd -qf "$src/data/drivers/node-basic.pcap" -o "$work/nb.pcap.zst"
  timeout 20 "$agent" --log-type=stderr --host-id=7 --binding=0.0.0.0:27017 --dump-file="$work/nb.pcap.zst" \
    --aggr-uri=127.0.0.1:9 $noapi --config-file-strict=false >"$out" 2>&1
  grep -q "\[WARN\] .*dump-file: $work/nb.pcap.zst is compressed with zstd, not a capture file: decompress it first" "$out" \
    || fail "compressed capture: no WARN saying so"
fi

# a capture device that does not exist: a WARN naming the devices this host has
if [ "$(id -u)" -eq 0 ]; then
  timeout 5 "$agent" --log-type=stderr --host-id=7 --binding=0.0.0.0:27017 --capture-device=eth9nope \
    --aggr-uri=127.0.0.1:9 $noapi --config-file-strict=false >"$out" 2>&1
  grep -q '\[WARN\] .*no capture device matches capture-device="eth9nope" and binding=0.0.0.0:27017; the devices here are: \[.*lo (127.0.0.1' "$out" \
    || fail "no device: no WARN naming the devices"
else
  echo "note: not root, the no-device warning is not checked (live capture needs root)"
fi
echo "ok: $got events"
