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
#   geo-ecs-net      geo-ecs with "net" first in the zone's targeting and a nets map of
#                    NETS_N [1000000] prefixes (bench/nets_gen.py; NETS names an existing
#                    file instead) that names the client subnet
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
#   NAME             any other name: the static query with bench/scenarios/NAME.conf as
#                    waypost.conf (a feature's off-path: its settings present, the
#                    feature off); "@WORK@" in the file stands for the work directory,
#                    which has logs/ and health/ in it
#
# Two figures per scenario: all threads together, and the busiest thread alone (the UDP
# worker; the health reader, the zone directory and the log writers run on threads of
# their own). Compare builds by the same figure.
#
# Needs a release build (make build), valgrind and the load generator of
# $SHARED/bench/limit (built into $BUILD/udp_mmsg_load when LOADGEN is not there; the
# peers' setup builds it too). Knobs (defaults in brackets): BIN [$BUILD/waypost],
# BUILD [build], NAME (the query name, in place of the scenario's), ECS (the client-subnet
# option of the geo scenarios, as hex [00011800510245: 81.2.69.0/24]), LOAD [5] seconds
# of load, OUTSTANDING [20] queries in flight, PORT [5311], GEOIP [/tmp/geoip/package],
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
SCENARIOS=(static geo-ecs geo-ecs-network geo-ecs-net json avro health health-plain rrl rrl-limited)
usage() { echo "usage: $0 [$(IFS='|'; echo "${SCENARIOS[*]}")|NAME of bench/scenarios/NAME.conf]..."; exit 2; }
[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -f "$ZONE" ]] || { echo "no $ZONE"; exit 1; }
if [[ ! -x "$LOADGEN" ]]; then
  LOADGEN="$(dirname "$BIN")/udp_mmsg_load"
  if [[ ! -x "$LOADGEN" || "$LOADGEN" -ot "$SHARED/bench/limit/udp_mmsg_load.c" ]]; then
    gcc -O2 -Wall -o "$LOADGEN" "$SHARED/bench/limit/udp_mmsg_load.c" ||
      { echo "cannot build the load generator"; exit 1; }
  fi
fi
(( $# > 0 )) || set -- static
for s in "$@"; do
  [[ " ${SCENARIOS[*]} " == *" $s "* || -f "$REPO/bench/scenarios/$s.conf" ]] || usage
done

# Whether waypost answers $qname on $PORT (dnspython of Debian's python3).
answers() {
  /usr/bin/python3 - "$PORT" "$qname" <<'PY' 2>/dev/null
import sys
import dns.message, dns.query, dns.rcode
reply = dns.query.udp(dns.message.make_query(sys.argv[2], "A"), "127.0.0.1",
                      port=int(sys.argv[1]), timeout=1)
sys.exit(0 if reply.rcode() == dns.rcode.NOERROR else 1)
PY
}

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
      ecs=(-E "${ECS:-00011800510245}");;  # family 1, /24, scope 0, 81.2.69.0
    geo-ecs-net)
      local nets="${NETS:-$WORK/nets.txt}"
      [[ -n "${NETS:-}" ]] || python3 "$REPO/bench/nets_gen.py" "${NETS_N:-1000000}" "$nets"
      printf '[GeoIP]\n\tDirectory = %s\n[Targeting]\n\tNetsFile = %s\n' "$GEOIP" "$nets" \
        > "$conf"
      sed 's/"targeting": "continent @"/"targeting": "net continent @"/' "$ZONE" \
        > "$WORK/dns/example.com.json"
      qname=geo.example.com
      ecs=(-E "${ECS:-00011800510245}");;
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
    *) mkdir -p "$WORK/health"
       sed "s|@WORK@|$WORK|g" "$REPO/bench/scenarios/$1.conf" > "$conf";;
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
  # A big nets map takes a while to read under valgrind.
  for _ in $(seq 1 600); do
    if answers; then up=1; break; fi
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
