#!/usr/bin/env bash
# Runs the agent over the crafted sample capture next to the Go metrics-agent
# peer: the agent connects to run-dir/qm-docdb-metrics_<host-id>/ipc, applies
# the slow-operation threshold the peer sends, and at shutdown closes the
# connection in order and exits with status 0.
#   agent_metricsagent_e2e.sh BUILD_DIR SOURCE_DIR     (exit 77: skipped)
set -u
build="$1"
src="$2"
agent="$build/qm-docdb-query"
sample="$build/sample.pcap"
[ -x "$agent" ] && [ -f "$sample" ] || { echo "programs or sample capture not built"; exit 1; }
command -v go >/dev/null || { echo "SKIP: Go (Debian golang-go) builds the metrics-agent peer; scripts/test installs it"; exit 77; }
peer=$(sh "$src/tests/peers/metricsagent/build.sh" "$build/peers/metricsagent") || { echo "cannot build the peer"; exit 1; }

run=$(mktemp -d)
chmod 755 "$run"
mkdir -m 700 "$run/qm-docdb-metrics_7"
out="$run/agent.out"
peerpid=""
cleanup() {
  [ -n "$peerpid" ] && kill "$peerpid" 2>/dev/null && wait "$peerpid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- agent:"; cat "$out"; echo "--- peer:"; cat "$run/peer.out"; exit 1; }

"$peer" -socket "$run/qm-docdb-metrics_7/ipc" -stdin=false -on-accept "send 1 slowOpThresholdMs 250" \
  >"$run/peer.out" 2>&1 &
peerpid=$!
for _ in $(seq 1 100); do grep -q '"listening"' "$run/peer.out" && break; sleep 0.1; done
grep -q '"listening"' "$run/peer.out" || fail "the peer does not listen"

timeout 60 "$agent" --log-type=stderr --host-id=7 --binding=10.1.0.1:27017 --dump-file="$sample" \
  --run-dir="$run" --lock-dir="$run/lock" --api-token=t --api-uri=http://127.0.0.1:1/api --fetch-config=false \
  --config-file-strict=false >"$out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
grep -q '\[INFO\] pid\[[0-9]*\] SlowQueryDuration changed from 1s to 250ms' "$out" || fail "threshold not applied"
grep -q 'error dialing connection' "$out" && fail "the agent could not dial"
grep -q '"event":"accepted"' "$run/peer.out" || fail "the peer saw no connection"
for _ in $(seq 1 50); do grep -q '"event":"closed"' "$run/peer.out" && break; sleep 0.1; done
grep -q '"event":"closed"' "$run/peer.out" || fail "the connection was not closed at shutdown"
grep -q '"decode-error"' "$run/peer.out" && fail "the peer could not decode the stream"
tail -n 1 "$out" | grep -q 'exiting main$' || fail "last line is not the exit line"
echo "ok"
