#!/usr/bin/env bash
# callgrind.sh - instructions per query of one waypost worker, counted by callgrind:
# the count does not depend on what else the machine runs, so it shows changes too
# small for a rate to show. Runs waypost under valgrind with instrumentation off,
# switches it on once the server answers, sends LOAD seconds of one query with the
# peers' load generator, switches it off, and divides the instructions by the queries
# the load generator completed.
#
#   bash bench/callgrind.sh static|geo-ecs|geo-ecs-network|json|avro
#
#   static   www.example.com A (bench/static_a.sh's query)
#   geo-ecs  geo.example.com A with a client subnet 81.2.69.0/24 (bench/geo_ecs.sh's),
#            on the full GeoLite2 databases
#   geo-ecs-network  the same with [DNS] ECSScope = network
#   json     the static query with the JSON-lines query log on
#   avro     the static query with the Avro query log on
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh) and a
# release build (make build). Knobs (defaults in brackets): LOAD [5] seconds of load,
# OUTSTANDING [20] queries in flight, BUILD [build], PORT [5311],
# GEOIP [/tmp/geoip/package]. Prints "MODE instructions/query: N (I instructions,
# Q queries)". Every process this script starts is stopped by its PID on exit.
set -uo pipefail

MODE="${1:-static}"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHARED="${SHARED:-$REPO/../shared}"
BIN="$REPO/${BUILD:-build}/waypost"
LOADGEN=/tmp/peers-bench/bin/udp_mmsg_load
ZONE="$SHARED/bench/zones/example.com.json"
PORT="${PORT:-5311}"
LOAD="${LOAD:-5}"
OUTSTANDING="${OUTSTANDING:-20}"
GEOIP="${GEOIP:-/tmp/geoip/package}"
[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -x "$LOADGEN" && -f "$ZONE" ]] || { echo "run bash $SHARED/bench/peers/setup.sh first"; exit 1; }

WORK="$(mktemp -d /tmp/waypost-callgrind.XXXXXX)"
mkdir -p "$WORK/dns" "$WORK/logs"
cp "$ZONE" "$WORK/dns/example.com.json"
qname=www.example.com
ecs=()
case "$MODE" in
  static) : > "$WORK/dns/waypost.conf";;
  geo-ecs|geo-ecs-network)
    printf '[GeoIP]\n\tDirectory = %s\n' "$GEOIP" > "$WORK/dns/waypost.conf"
    [[ "$MODE" == geo-ecs ]] || printf '[DNS]\n\tECSScope = network\n' >> "$WORK/dns/waypost.conf"
    qname=geo.example.com
    ecs=(-E 00011800510245);;  # family 1, /24, scope 0, 81.2.69.0
  json) printf '[QueryLog]\n\tPath = %s/query.log\n\tMaxSize = 100\n\tKeep = 1\n' "$WORK/logs" \
          > "$WORK/dns/waypost.conf";;
  avro) printf '[AvroLog]\n\tPath = %s\n' "$WORK/logs" > "$WORK/dns/waypost.conf";;
  *) echo "usage: $0 static|geo-ecs|geo-ecs-network|json|avro"; exit 2;;
esac

VPID=""
cleanup() {
  if [[ -n "$VPID" ]] && kill -0 "$VPID" 2>/dev/null; then
    kill -TERM "$VPID"; wait "$VPID" 2>/dev/null
  fi
  [[ -n "${KEEP:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/callgrind.out" \
  "$BIN" -cpus 1 -config "$WORK/dns" -port "$PORT" -interface 127.0.0.1 -http '' \
  > "$WORK/waypost.log" 2>&1 &
VPID=$!
up=""
for _ in $(seq 1 120); do
  if kdig @127.0.0.1 -p "$PORT" +time=1 +retry=0 "$qname" A 2>/dev/null | grep -q 'status: NOERROR'; then
    up=1; break
  fi
  sleep 0.5
done
[[ -n "$up" ]] || { echo "waypost did not answer"; tail -5 "$WORK/waypost.log"; exit 1; }

callgrind_control -i on "$VPID" > /dev/null 2>&1
out="$("$LOADGEN" -p "$PORT" -l "$LOAD" -q "$OUTSTANDING" -c 1 -n "$qname" "${ecs[@]}" 2>&1)"
sleep 1  # the replies still in flight
callgrind_control -i off "$VPID" > /dev/null 2>&1
kill -TERM "$VPID"; wait "$VPID" 2>/dev/null; VPID=""

queries="$(echo "$out" | awk '/Queries completed/ {print $3}')"
instr="$(awk '/^totals:/ {s += $2} END {print s}' "$WORK"/callgrind.out*)"
[[ -n "$queries" && "$queries" -gt 0 && -n "$instr" ]] || { echo "no figures"; echo "$out"; exit 1; }
awk -v m="$MODE" -v i="$instr" -v q="$queries" \
  'BEGIN {printf "%s instructions/query: %.0f (%d instructions, %d queries)\n", m, i / q, i, q}'
