#!/usr/bin/env bash
# geo_ecs.sh - a geo-targeted name asked with a client-subnet option (run.sh mix
# `geo-ecs`: geo.example.com A with a subnet in Europe) from waypost with one worker on
# one core, beside gdnsd (geoip plugin) and Knot DNS (mod-geoip) answering the same name
# in the same sitting, all three on the full GeoLite2 City and Country databases. Prints
# each run and the ratios of the medians (waypost / gdnsd, waypost / knot).
#
#   bash bench/geo_ecs.sh
#   ECSSCOPE=network bash bench/geo_ecs.sh     # waypost with [DNS] ECSScope = network
#   COMPARE=1 bash bench/geo_ecs.sh   # waypost in legacy scope (waypost) and in network
#                                     # scope (waypost-alt) in alternated rounds
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh, which
# downloads the GeoLite2 databases into /tmp/geoip; never commit them) and a release
# build (make build). Knobs: GEOIP [/tmp/geoip/package], the directory holding
# GeoLite2-City.mmdb and GeoLite2-Country.mmdb; the others of bench/static_a.sh
# (ROUNDS, DURATION, LOADGEN, CLIENTS, OUTSTANDING, BUILD, SHARED, PORT, ALT_BIN).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
GEOIP="${GEOIP:-/tmp/geoip/package}"
for f in GeoLite2-City.mmdb GeoLite2-Country.mmdb; do
  [[ -f "$GEOIP/$f" ]] || { echo "no $GEOIP/$f: run the peers' setup.sh or set GEOIP"; exit 1; }
done
conf="$(mktemp /tmp/waypost-geo-conf.XXXXXX)"
alt="$(mktemp /tmp/waypost-geo-alt.XXXXXX)"
trap 'rm -f "$conf" "$alt"' EXIT
printf '[GeoIP]\n\tDirectory = %s\n' "$GEOIP" > "$conf"
if [[ -n "${COMPARE:-}" ]]; then
  printf '[GeoIP]\n\tDirectory = %s\n[DNS]\n\tECSScope = network\n' "$GEOIP" > "$alt"
  export ALT_CONF="$alt" SERVERS="${SERVERS:-gdnsd waypost waypost-alt}"
fi
[[ -z "${ECSSCOPE:-}" ]] || printf '[DNS]\n\tECSScope = %s\n' "$ECSSCOPE" >> "$conf"
CONF="$conf" MIX=geo-ecs bash "$REPO/bench/static_a.sh"
