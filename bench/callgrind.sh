#!/usr/bin/env bash
# callgrind.sh - instructions per query of one waypost worker, counted by callgrind: the
# count does not depend on what else the machine runs, so it shows changes too small for
# a rate to show. For each scenario named, runs waypost under valgrind with
# instrumentation off, switches it on once the server answers, sends LOAD seconds of one
# query with the peers' load generator, switches it off, and divides the instructions by
# the queries the load generator completed.
#
#   bash bench/callgrind.sh SCENARIO...      (default: static)
#
#   static           www.example.com A (bench/static_a.sh's query)
#   geo-ecs          geo.example.com A with a client subnet 81.2.69.0/24
#                    (bench/geo_ecs.sh's), on the full GeoLite2 databases
#   geo-ecs-network  the same with [DNS] ECSScope = network
#   json             the static query with the JSON-lines query log on
#   avro             the static query with the Avro query log on
#   health           www.example.com A of a zone whose "www" is health-tested (three A
#                    records under the health key edge/<address>, all healthy, two
#                    answered)
#   health-plain     plain.example.com A of that zone: the same records, not tested
#   rrl              the static query with response rate limiting on and a limit far
#                    above the load (bench/rrl-high.conf): the cost of the bucket look-up
#   rrl-limited      the static query with a limit of 10 a second and Slip = 1: nearly
#                    every reply is limited and goes out as an empty reply with TC
#
# Two figures per scenario: all threads together, and the busiest thread alone (the UDP
# worker; the health reader, the zone directory and the log writers run on threads of
# their own). Compare builds by the same figure.
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh) and a
# release build (make build). Knobs (defaults in brackets): BIN [$BUILD/waypost],
# BUILD [build], NAME (the query name, in place of the scenario's), LOAD [5] seconds of
# load, OUTSTANDING [20] queries in flight, PORT [5311], GEOIP [/tmp/geoip/package],
# LOADGEN [/tmp/peers-bench/bin/udp_mmsg_load], KEEP (keep the work directories).
# Prints per scenario "SCENARIO instructions/query: N, busiest thread M (I instructions,
# Q queries)". Every process this script starts is stopped by its PID on exit.
set -uo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHARED="${SHARED:-$REPO/../shared}"
BIN="${BIN:-$REPO/${BUILD:-build}/waypost}"
LOADGEN="${LOADGEN:-/tmp/peers-bench/bin/udp_mmsg_load}"
ZONE="$SHARED/bench/zones/example.com.json"
PORT="${PORT:-5311}"
LOAD="${LOAD:-5}"
OUTSTANDING="${OUTSTANDING:-20}"
GEOIP="${GEOIP:-/tmp/geoip/package}"
SCENARIOS=(static geo-ecs geo-ecs-network json avro health health-plain rrl rrl-limited)
usage() { echo "usage: $0 [$(IFS='|'; echo "${SCENARIOS[*]}")]..."; exit 2; }
[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -x "$LOADGEN" && -f "$ZONE" ]] || { echo "run bash $SHARED/bench/peers/setup.sh first"; exit 1; }
(( $# > 0 )) || set -- static
for s in "$@"; do [[ " ${SCENARIOS[*]} " == *" $s "* ]] || usage; done

WORK=""
VPID=""
cleanup() {
  if [[ -n "$VPID" ]] && kill -0 "$VPID" 2>/dev/null; then
    kill -TERM "$VPID"; wait "$VPID" 2>/dev/null
  fi
  VPID=""
  if [[ -n "$WORK" && -z "${KEEP:-}" ]]; then rm -rf "$WORK"; fi
  WORK=""
}
trap cleanup EXIT INT TERM

# The zone directory (waypost.conf and zone files) of scenario $1 in $WORK/dns; sets
# qname and ecs.
setup() {
  local conf="$WORK/dns/waypost.conf"
  qname=www.example.com
  ecs=()
  cp "$ZONE" "$WORK/dns/example.com.json"
  case "$1" in
    static) : > "$conf";;
    rrl) cp "$REPO/bench/rrl-high.conf" "$conf";;
    rrl-limited) printf '[RRL]\n\tResponsesPerSecond = 10\n\tSlip = 1\n' > "$conf";;
    geo-ecs|geo-ecs-network)
      printf '[GeoIP]\n\tDirectory = %s\n' "$GEOIP" > "$conf"
      [[ "$1" == geo-ecs ]] || printf '[DNS]\n\tECSScope = network\n' >> "$conf"
      qname=geo.example.com
      ecs=(-E 00011800510245);;  # family 1, /24, scope 0, 81.2.69.0
    json) printf '[QueryLog]\n\tPath = %s/query.log\n\tMaxSize = 100\n\tKeep = 1\n' \
            "$WORK/logs" > "$conf";;
    avro) printf '[AvroLog]\n\tPath = %s\n' "$WORK/logs" > "$conf";;
    health|health-plain)
      mkdir -p "$WORK/health"
      printf '[Health]\n\tDirectory = %s\n' "$WORK/health" > "$conf"
      cat > "$WORK/dns/example.com.json" <<'ZONE'
{"serial": 1, "ttl": 60, "targeting": "@",
 "data": {"": {"ns": ["ns1.example.com."]},
          "www": {"max_hosts": 2, "health": {"type": "edge"},
                  "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]},
          "plain": {"max_hosts": 2, "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]}}}
ZONE
      echo '{"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 2}' > "$WORK/health/edge.json"
      [[ "$1" == health ]] || qname=plain.example.com;;
  esac
  qname="${NAME:-$qname}"
}

# Runs scenario $1 and prints its line.
measure() {
  WORK="$(mktemp -d /tmp/waypost-callgrind.XXXXXX)"
  mkdir -p "$WORK/dns" "$WORK/logs"
  setup "$1"
  taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
    --callgrind-out-file="$WORK/callgrind.out" \
    "$BIN" -cpus 1 -config "$WORK/dns" -port "$PORT" -interface 127.0.0.1 -http '' \
    > "$WORK/waypost.log" 2>&1 &
  VPID=$!
  local up="" out queries instr busiest
  for _ in $(seq 1 120); do
    if kdig @127.0.0.1 -p "$PORT" +time=1 +retry=0 "$qname" A 2>/dev/null |
        grep -q 'status: NOERROR'; then
      up=1; break
    fi
    sleep 0.5
  done
  [[ -n "$up" ]] || { echo "$1: waypost did not answer"; tail -5 "$WORK/waypost.log"; return 1; }

  callgrind_control -i on "$VPID" > /dev/null 2>&1
  out="$(taskset -c 1 "$LOADGEN" -p "$PORT" -l "$LOAD" -q "$OUTSTANDING" -c 1 -n "$qname" \
         "${ecs[@]}" 2>&1)"
  sleep 1  # the replies still in flight
  callgrind_control -i off "$VPID" > /dev/null 2>&1
  kill -TERM "$VPID"; wait "$VPID" 2>/dev/null; VPID=""

  queries="$(echo "$out" | awk '/Queries completed/ {print $3}')"
  instr="$(awk '/^totals:/ {s += $2} END {print s + 0}' "$WORK"/callgrind.out*)"
  busiest="$(for f in "$WORK"/callgrind.out*; do
    awk '/^totals:/ {s += $2} END {print s + 0}' "$f"
  done | sort -n | tail -1)"
  if [[ -z "$queries" || "$queries" -le 0 || -z "$instr" ]]; then
    echo "$1: no figures"; echo "$out"; return 1
  fi
  awk -v m="$1" -v i="$instr" -v b="$busiest" -v q="$queries" 'BEGIN {
    printf "%s instructions/query: %.0f, busiest thread %.0f (%d instructions, %d queries)\n",
           m, i / q, b / q, i, q }'
  cleanup
}

status=0
for s in "$@"; do measure "$s" || status=1; cleanup; done
exit $status
