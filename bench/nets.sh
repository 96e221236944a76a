#!/usr/bin/env bash
# nets.sh - what the nets map costs: a generated map of N prefixes (bench/nets_gen.py,
# default 1,000,000), its load time and memory in the server, and geo queries with a
# client subnet (run.sh mix `geo-ecs`: geo.example.com A, subnet 81.2.69.0/24, which the
# map names) per second with `net` in the zone's targeting and the map loaded
# (waypost-alt) against the same server without either (waypost), in alternated rounds
# (bench/static_a.sh): every run is printed, then the medians and the median of the
# per-round ratios ("waypost-alt/waypost: qps ratio ... (per round ...)").
#
#   bash bench/nets.sh
#   LOAD_ONLY=1 bash bench/nets.sh     # the load time and memory only, no query load
#
# Knobs: N [1000000] prefixes; NETS [] an existing nets file instead of a generated one;
# GEOIP [/tmp/geoip/package]; ROUNDS [5]; the others of bench/static_a.sh (DURATION,
# LOADGEN, CLIENTS, OUTSTANDING, BUILD, SHARED, PORT). Needs the peers set up once per
# machine (bash $SHARED/bench/peers/setup.sh) and a release build (make build). Every
# process this script starts is stopped by its PID on exit.
set -uo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHARED="${SHARED:-$REPO/../shared}"
BIN="$REPO/${BUILD:-build}/waypost"
ZONE="$SHARED/bench/zones/example.com.json"
GEOIP="${GEOIP:-/tmp/geoip/package}"
N="${N:-1000000}"
PORT="${PORT:-5310}"
[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -f "$ZONE" ]] || { echo "no $ZONE: set SHARED"; exit 1; }
for f in GeoLite2-City.mmdb GeoLite2-Country.mmdb; do
  [[ -f "$GEOIP/$f" ]] || { echo "no $GEOIP/$f: run the peers' setup.sh or set GEOIP"; exit 1; }
done

WORK="$(mktemp -d /tmp/waypost-nets.XXXXXX)"
WPID=""
cleanup() {
  if [[ -n "$WPID" ]] && kill -0 "$WPID" 2>/dev/null; then
    kill -TERM "$WPID"; wait "$WPID" 2>/dev/null
  fi
  WPID=""
}
trap 'cleanup; rm -rf "$WORK"' EXIT INT TERM

nets="${NETS:-}"
if [[ -z "$nets" ]]; then
  nets="$WORK/nets.txt"
  echo "generating $N prefixes..."
  python3 "$REPO/bench/nets_gen.py" "$N" "$nets" || exit 1
fi
printf '[GeoIP]\n\tDirectory = %s\n' "$GEOIP" > "$WORK/plain.conf"
printf '[GeoIP]\n\tDirectory = %s\n[Targeting]\n\tNetsFile = %s\n' "$GEOIP" "$nets" \
  > "$WORK/nets.conf"
# The peers' zone with "net" first in its targeting.
sed 's/"targeting": "continent @"/"targeting": "net continent @"/' "$ZONE" > "$WORK/zone.json"
grep -q '"net continent @"' "$WORK/zone.json" || { echo "the zone's targeting changed"; exit 1; }

# Starts the server on config $1 and zone $2, waits until it answers; prints its resident
# and peak memory in kB and, with the map, its load line.
footprint() {
  local dir="$WORK/run"
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$1" "$dir/waypost.conf"; cp "$2" "$dir/example.com.json"
  "$BIN" -cpus 1 -config "$dir" -port "$PORT" -interface 127.0.0.1 -http '' \
    > "$dir/log" 2>&1 &
  WPID=$!
  local up=""
  for _ in $(seq 1 300); do
    if /usr/bin/python3 - "$PORT" <<'PY' 2>/dev/null; then up=1; break; fi
import sys
import dns.message, dns.query, dns.rcode
reply = dns.query.udp(dns.message.make_query("geo.example.com", "A"), "127.0.0.1",
                      port=int(sys.argv[1]), timeout=1)
sys.exit(0 if reply.rcode() == dns.rcode.NOERROR else 1)
PY
    sleep 0.2
  done
  [[ -n "$up" ]] || { echo "waypost did not answer"; tail -5 "$dir/log"; return 1; }
  awk '/^VmRSS|^VmHWM/ {printf "%s %s kB  ", $1, $2} END {print ""}' "/proc/$WPID/status"
  grep -o 'nets file .*' "$dir/log" || true
  cleanup
}
echo "without the map:"; footprint "$WORK/plain.conf" "$ZONE" || exit 1
echo "with the map:"; footprint "$WORK/nets.conf" "$WORK/zone.json" || exit 1
[[ -n "${LOAD_ONLY:-}" ]] && exit 0

echo
ROUNDS="${ROUNDS:-5}" SERVERS="waypost waypost-alt" CONF="$WORK/plain.conf" \
  ALT_CONF="$WORK/nets.conf" ALT_ZONE="$WORK/zone.json" MIX=geo-ecs PORT="$PORT" \
  bash "$REPO/bench/static_a.sh"
