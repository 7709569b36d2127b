#!/usr/bin/env bash
# The query report of qm-replay: its numbers against an independent computation
# from the event lines of the same captures, and the HTML form in a real browser.
set -u
build="$1"
src="$(cd "$(dirname "$0")/.." && pwd)"
replay="$build/qm-replay"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$src/tests/report_check.py" "$replay" "$build/sample.pcap" --binding 10.1.0.1:27017 || fail "sample capture"
for f in "$src"/tests/data/drivers/*.pcap; do
  [ -f "$f" ] || continue
  port=$(bash "$src/scripts/fixture-port" "$f")
  python3 "$src/tests/report_check.py" "$replay" "$f" --binding "0.0.0.0:$port" || fail "$f"
done
shared="${QM_SHARED_DIR:-$src/../shared}"
if [ -f "$shared/pcaps/bench/node-bench.pcap.zst" ] && command -v zstd >/dev/null; then
  # 150,000 events: still exact (the bucketed rows are checked by report_test
  # and bench_percentiles_test, which give the builder less room)
  zstd -dqc "$shared/pcaps/bench/node-bench.pcap.zst" >"$work/bench.pcap"
  python3 "$src/tests/report_check.py" "$replay" "$work/bench.pcap" --binding 127.0.0.1:27026 || fail "bench capture"
  rm -f "$work/bench.pcap"
else
  echo "note: $shared/pcaps/bench absent, percentiles not checked on a large capture"
fi

# text form: every line fits 120 columns
"$replay" --report --binding 10.1.0.1:27017 "$build/sample.pcap" >"$work/r.txt" || fail "text report"
python3 - "$work/r.txt" <<'PY' || fail "text report wider than 120 columns"
import sys
bad = [l for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if len(l) > 120]
sys.exit(1 if bad else 0)
PY

# HTML form in Chromium
"$replay" --report=html --binding 10.1.0.1:27017 "$build/sample.pcap" >"$work/r.html" || fail "html report"
if ! command -v node >/dev/null || [ ! -x /usr/bin/chromium ]; then
  echo "SKIP browser check: node or /usr/bin/chromium missing (scripts/test installs chromium)"
  exit 77
fi
npmdir="$build/npm"
if [ ! -d "$npmdir/node_modules/playwright-core" ]; then
  mkdir -p "$npmdir"
  (cd "$npmdir" && npm install --no-audit --no-fund --loglevel=error playwright-core@1 >/dev/null 2>&1) \
    || { echo "SKIP browser check: npm could not install playwright-core"; exit 77; }
fi
NODE_PATH="$npmdir/node_modules" timeout 120 node "$src/tests/report_browser.js" "$work/r.html" "$work/r.png" \
  || fail "browser check"
size=$(stat -c %s "$work/r.png")
[ "$size" -gt 20000 ] || fail "screenshot too small ($size bytes): nothing drawn"
echo "report OK"
