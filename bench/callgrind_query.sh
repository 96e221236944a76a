#!/usr/bin/env bash
# callgrind_query.sh - instructions per query, counted by callgrind, for one name of a zone
# whose label "www" is health-tested (three A records under the health key edge/<address>,
# all healthy, two answered) and whose label "plain" is not.
#
# Instruction counts do not depend on what else the machine runs, so this is the figure to
# compare builds by when a change is too small for the rate scripts to show. The server
# runs under valgrind with instrumentation off until it answers; then it is switched on for
# the load, off again, and the instructions of the busiest thread (the UDP worker; the
# health reader and the zone directory run on threads of their own and are left out)
# divided by the queries the load generator completed.
#
#   bench/callgrind_query.sh                   # www.example.com A with build/waypost
#   BIN=/tmp/old/waypost NAME=plain.example.com bench/callgrind_query.sh
#
# Knobs: BIN (the binary), NAME (the query name), SECONDS_LOAD (length of the load, default
# 10), PORT (default 5391), LOADGEN (udp_mmsg_load; peers/setup.sh builds it).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${BIN:-$REPO/build/waypost}"
NAME="${NAME:-www.example.com}"
SECONDS_LOAD="${SECONDS_LOAD:-10}"
PORT="${PORT:-5391}"
LOADGEN="${LOADGEN:-/tmp/peers-bench/bin/udp_mmsg_load}"
[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -x "$LOADGEN" ]] || { echo "no $LOADGEN: run ../shared/bench/peers/setup.sh first"; exit 1; }

WORK="$(mktemp -d /tmp/waypost-callgrind.XXXXXX)"
trap 'kill "$PID" 2>/dev/null || true; wait 2>/dev/null || true; [[ -n "${KEEP:-}" ]] || rm -rf "$WORK"' EXIT
mkdir -p "$WORK/zones" "$WORK/health"
cat > "$WORK/zones/waypost.conf" <<CONF
[Health]
	Directory = $WORK/health
CONF
cat > "$WORK/zones/example.com.json" <<'ZONE'
{"serial": 1, "ttl": 60, "targeting": "@",
 "data": {"": {"ns": ["ns1.example.com."]},
          "www": {"max_hosts": 2, "health": {"type": "edge"},
                  "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]},
          "plain": {"max_hosts": 2, "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]}}}
ZONE
echo '{"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 2}' > "$WORK/health/edge.json"

taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
  --callgrind-out-file="$WORK/callgrind.out" \
  "$BIN" -cpus 1 -config "$WORK/zones" -interface 127.0.0.1 -port "$PORT" -http '' \
  > "$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 120); do
  if kdig +short +time=1 +retry=0 @127.0.0.1 -p "$PORT" "$NAME" A 2>/dev/null | grep -q .; then
    break
  fi
  sleep 1
done
callgrind_control -i on "$PID" > /dev/null 2>&1
taskset -c 1 "$LOADGEN" -p "$PORT" -n "$NAME" -l "$SECONDS_LOAD" -c 1 -q 20 > "$WORK/load.txt" 2>&1
callgrind_control -i off "$PID" > /dev/null 2>&1
callgrind_control -d "$PID" > /dev/null 2>&1
completed="$(awk '/Queries completed/ {print $3}' "$WORK/load.txt")"
total="$(for f in "$WORK"/callgrind.out*; do
  awk '/^totals:/ {s += $2} END {print s + 0}' "$f"
done | sort -n | tail -1)"
echo "name $NAME: $completed queries, $total instructions, $((total / completed)) per query"
