#!/usr/bin/env bash
# Runs the agent over the crafted sample capture with its API at the HTTPS
# stand-in (tests/peers/api_standin.py, trusted through SSL_CERT_FILE) and
# checks what the API is told: the configuration fetch, the configuration
# report (without the token), a check-in, the "Agent Startup" event and, about
# 15 s after start, the features. The capture is fed through a FIFO that stays
# open for 20 s so that the agent lives long enough to publish its features.
set -u
build="$1"
src="$(cd "$(dirname "$0")/.." && pwd)"
agent="$build/qm-docdb-query"
sample="$build/sample.pcap"
work=$(mktemp -d)
standin_pid=""
feeder_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] && { cp -r "$work" /tmp/api-e2e-keep; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- agent output:"; cat "$work/agent.log"; echo "--- requests:"; cat "$work/api/requests.jsonl" 2>/dev/null; exit 1; }

[ -x "$agent" ] && [ -f "$sample" ] || { echo "agent or sample capture not built"; exit 1; }

python3 "$src/tests/peers/api_standin.py" --dir "$work/api" --config-json '{"max-conn":"999"}' &
standin_pid=$!
for _ in $(seq 150); do [ -s "$work/api/port" ] && break; sleep 0.1; done
[ -s "$work/api/port" ] || fail "the API stand-in did not start"
port=$(cat "$work/api/port")

mkfifo "$work/capture.pcap"
( cat "$sample"; sleep 20 ) > "$work/capture.pcap" &
feeder_pid=$!

SSL_CERT_FILE="$work/api/ca.pem" timeout 90 "$agent" --log-type=stderr --log-level=6 --host-id=7 \
  --binding=10.1.0.1:27017 --dump-file="$work/capture.pcap" --config-file-strict=false \
  --api-uri="https://127.0.0.1:$port/api" --api-token=tok-e2e-SECRET --lock-dir="$work/lock" >"$work/agent.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"

python3 - "$work/api/requests.jsonl" <<'PY' || fail "API requests"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def find(method, path):
    return [r for r in reqs if r["method"] == method and r["path"] == path]
def check(cond, msg):
    if not cond:
        print("missing:", msg); sys.exit(1)
base = "/api/v2/hosts/7/agents/qm-docdb-query"
check(find("GET", base + "/config"), "GET config")
rep = find("PUT", base + "/config/current?version=1")
check(rep, "PUT config/current")
elems = json.loads(rep[0]["body"])["Elems"]
check(elems["api-token"]["value"] == "secret" and elems["api-token"]["sensitive"], "api-token reported as secret")
check(elems["max-conn"]["value"] == "999" and elems["max-conn"]["source"] == "api", "max-conn from the API")
check(find("POST", base + "/checkin"), "check-in")
ev = [json.loads(r["body"]) for r in find("POST", "/api/v2/events")]
check(any(e["type"] == "Agent Startup" and e["message"] == "qm-docdb-query starting version 1.9.124" for e in ev), "Agent Startup event")
feats = find("POST", base + "/features")
check(feats, "features")
names = {f["name"]: f for f in json.loads(feats[0]["body"])}
check(names.get("Query Metrics", {}).get("description") == "On-host query metrics", "Query Metrics feature")
check(names.get("Query Samples", {}).get("state") == "Ok", "Query Samples feature Ok")
for r in reqs:
    check("tok-e2e-SECRET" not in r["body"], "no token in any body (%s %s)" % (r["method"], r["path"]))
    check(r["headers"].get("Authorization") == "Bearer tok-e2e-SECRET", "bearer token header")
print("ok: %d API requests" % len(reqs))
PY
grep -q 'checkin OK' "$work/agent.log" || fail "no 'checkin OK' line"
grep -q 'sent agent startup event to API' "$work/agent.log" || fail "no start-up event line"
grep -q 'tok-e2e-SECRET' "$work/agent.log" && fail "the token appears in the log"
echo "ok"
