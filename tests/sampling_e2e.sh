#!/usr/bin/env bash
# The agent over real driver captures with the query log on, an aggregator
# listener and the API stand-in on loopback:
#  - one CSV line per distinct digest, query ids equal to qm-replay's, file mode 0640;
#  - the same digests reach the API (PUT .../queries);
#  - the connection statistics (SYN opens, FIN and RST closes) reach the
#    aggregator and agree with tshark's count of the capture;
#  - a SCRAM and a MONGODB-CR login leave no secret in the query log.
# Exit 77 (skipped) when the captures are not beside the repository.
set -u
build="$1"
src="$(cd "$(dirname "$0")/.." && pwd)"
shared="${QM_SHARED_DIR:-$src/../shared}"
agent="$build/qm-docdb-query"
replay="$build/qm-replay"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/agent.log" ] && tail -n 30 "$tmp/agent.log"; exit 1; }

basic="$src/tests/data/drivers/node-basic.pcap"
[ -f "$basic" ] || { echo "SKIP: $basic not found (the repository's fixtures)"; exit 77; }
command -v tshark >/dev/null || { echo "SKIP: tshark not installed"; exit 77; }

python3 "$src/tests/peers/aggr_listener.py" --udp 127.0.0.1:0 --proto bin --out "$tmp/points.jsonl" \
  --ready "$tmp/ready" --summary "$tmp/summary.json" 2>"$tmp/listener.err" &
pids+=($!)
mkdir "$tmp/api"
python3 "$src/tests/peers/api_standin.py" --dir "$tmp/api" --plain --host 127.0.0.1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/ready" ] && [ -s "$tmp/api/port" ] && break; sleep 0.1; done
[ -s "$tmp/ready" ] || fail "aggregator listener not ready"
[ -s "$tmp/api/port" ] || fail "API stand-in not ready"
aggr=$(sed -n 's/.*udp=\([^ ]*\).*/\1/p' "$tmp/ready")
api="http://127.0.0.1:$(cat "$tmp/api/port")/api"

run_agent() {  # capture binding query-log
  timeout 60 "$agent" --log-type=stderr --log-level=5 --host-id=7 --binding="$2" --dump-file="$1" \
    --query-log="$3" --aggr-uri="$aggr" --api-uri="$api" --api-token=t --lock-dir="$tmp/lock" --config-file-strict=false \
    >>"$tmp/agent.log" 2>&1
}

# 1. node-basic: query log, digests to the API, connection statistics.
run_agent "$basic" 127.0.0.1:27017 "$tmp/q.csv" || fail "agent exit status $?"
[ "$(stat -c %a "$tmp/q.csv")" = 640 ] || fail "query log mode $(stat -c %a "$tmp/q.csv")"
"$replay" --binding 127.0.0.1:27017 "$basic" >"$tmp/replay.jsonl" || fail "qm-replay failed"
python3 - "$tmp/q.csv" "$tmp/replay.jsonl" "$tmp/api/requests.jsonl" <<'PY' || fail "query log or digests differ"
import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
ids = [int(r[1]) for r in rows]
assert all(len(r) == 4 for r in rows), "a record without four fields"
assert len(ids) == len(set(ids)), "a digest logged twice"
want = {}
for line in open(sys.argv[2]):
    e = json.loads(line)
    if "query_id" in e and e["digest"]:
        want[int(e["query_id"], 16)] = e["digest"]
assert set(ids) == set(want), "ids differ: csv-only %s replay-only %s" % (set(ids) - set(want), set(want) - set(ids))
for r in rows:
    assert want[int(r[1])] == r[2], "digest of %s differs" % r[1]
sent = set()
for line in open(sys.argv[3]):
    q = json.loads(line)
    if q["method"] == "PUT" and q["path"].endswith("/queries"):
        sent |= {int(x["id"]) for x in json.loads(q["body"])}
assert sent == set(ids), "digests sent to the API differ from the query log"
print("query log: %d digests" % len(ids))
PY

# 2. Logins: SCRAM (saslStart/saslContinue) and MONGODB-CR (getnonce/authenticate).
n=0
for f in deepflow_opmsg_checksum_scram.pcap jtr_opquery_mongodbcr_auth.pcap; do
  cap="$shared/pcaps/public/$f"
  [ -f "$cap" ] || { echo "note: $cap not found, login check skipped"; continue; }
  # the server: the destination of the first segment towards port 27017
  server=$(tshark -r "$cap" -Y 'tcp.dstport==27017' -T fields -e ip.dst 2>/dev/null | head -1)
  [ -n "$server" ] || fail "no server address in $f"
  run_agent "$cap" "$server:27017" "$tmp/login$n.csv" || fail "agent exit status $? on $f"
  # secrets as they travel: base64 SASL payloads and the MONGODB-CR key
  grep -qiE 'saslStart|saslContinue|authenticate' "$tmp/login$n.csv" || fail "no login command in the query log of $f"
  python3 - "$tmp/login$n.csv" <<'PY' || fail "a secret in the query log of $f"
import csv, re, sys
for r in csv.reader(open(sys.argv[1], newline="")):
    t = r[3]
    if re.search(r'(?i)(sasl|authenticate|copydb|createuser|updateuser)', t):
        for field in ("payload", "key", "nonce", "pwd"):
            for m in re.finditer(r'"%s":("[^"]*"|\{[^}]*\})' % field, t):
                assert m.group(1) == '"******"', "unmasked %s in %s" % (field, t[:200])
        assert "$binary" not in t, "binary payload in " + t[:200]
PY
  echo "logins: $f masked"
  n=$((n + 1))
done

# 3. Connection statistics at the aggregator, against tshark.
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null
syn=$(tshark -r "$basic" -Y 'tcp.flags.syn==1 && tcp.flags.ack==0' 2>/dev/null | wc -l)
fin=$(tshark -r "$basic" -Y 'tcp.flags.fin==1' -T fields -e tcp.stream 2>/dev/null | sort -u | wc -l)
rst=$(tshark -r "$basic" -Y 'tcp.flags.reset==1' -T fields -e tcp.stream 2>/dev/null | sort -u | wc -l)
python3 - "$tmp/points.jsonl" "$syn" "$fin" "$rst" <<'PY' || fail "connection statistics"
import json, sys
last = {}
for line in open(sys.argv[1]):
    p = json.loads(line)
    if p["host"] == 7 and p["name"].startswith("agents.qm_docdb_query.connections."):
        last[p["name"]] = p  # the first run's totals come first; keep the first run's last value
        if p["name"].endswith("open.syn.tput") and p["value"] == float(sys.argv[2]):
            break
pre = "agents.qm_docdb_query.connections."
need = ["open.syn.tput", "open.nosyn.tput", "open.hint.tput", "close.fin.tput", "close.rst.tput", "close.lru.tput",
        "close.hint.tput", "close.decoder.tput", "encrypted.tput", "tracked.count"]
for n in need:
    assert pre + n in last, "no point " + n
assert last[pre + "open.syn.tput"]["value"] == float(sys.argv[2]), "open.syn %s, tshark %s" % (last[pre + "open.syn.tput"]["value"], sys.argv[2])
assert last[pre + "close.fin.tput"]["value"] == float(sys.argv[3]), "close.fin vs tshark %s" % sys.argv[3]
assert last[pre + "close.rst.tput"]["value"] == float(sys.argv[4]), "close.rst vs tshark %s" % sys.argv[4]
assert last[pre + "tracked.count"]["value"] == float(sys.argv[2]) - float(sys.argv[3]) - float(sys.argv[4])
assert last[pre + "open.syn.tput"]["type"] == "d" and last[pre + "tracked.count"]["type"] == "g"
print("connections: " + " ".join("%s=%g" % (n, last[pre + n]["value"]) for n in need))
PY
echo "ok"
