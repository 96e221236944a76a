#!/usr/bin/env bash
# health_path.sh - what health checks cost a query: the static query (www.example.com A)
# from waypost serving the peers' zone as it is ("waypost") and from waypost serving the
# same zone with www health-tested ("waypost-alt": "health": {"type": "edge"}, both
# addresses healthy in a status file), alternated round by round with gdnsd by
# static_a.sh. The line "waypost-alt/waypost" is the health path's ratio.
#
#   bash bench/health_path.sh      (knobs: those of static_a.sh; SERVERS defaults to
#                                   "gdnsd waypost waypost-alt")
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SHARED="${SHARED:-$HERE/../../shared}"
ZONE="$SHARED/bench/zones/example.com.json"
[[ -f "$ZONE" ]] || { echo "no $ZONE: set SHARED"; exit 1; }

HWORK="$(mktemp -d /tmp/waypost-health-bench.XXXXXX)"
trap 'rm -rf "$HWORK"' EXIT
mkdir -p "$HWORK/health"
python3 - "$ZONE" "$HWORK" <<'PY'
import json, sys
zone = json.load(open(sys.argv[1]))
www = zone["data"]["www"]
www["health"] = {"type": "edge"}
json.dump(zone, open(sys.argv[2] + "/example.com.json", "w"))
json.dump({r[0]: 2 for r in www["a"]}, open(sys.argv[2] + "/health/edge.json", "w"))
PY
printf '[Health]\n\tDirectory = %s\n' "$HWORK/health" > "$HWORK/waypost.conf"

SHARED="$SHARED" SERVERS="${SERVERS:-gdnsd waypost waypost-alt}" \
  ALT_CONF="$HWORK/waypost.conf" ALT_ZONE="$HWORK/example.com.json" \
  bash "$HERE/static_a.sh"
