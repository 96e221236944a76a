#!/usr/bin/env bash
# static_a.sh - a static A answer (www.example.com A) from waypost with one worker on
# one core, beside gdnsd and Knot DNS serving the same records, in one sitting,
# alternating the servers round by round. Prints each run and the ratios of the
# medians: waypost / gdnsd and waypost / knot for queries per second and for average
# latency.
#
#   bash bench/static_a.sh
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh) and a
# release build (make build). Knobs (defaults in brackets):
#   ROUNDS [3]  rounds; each round runs gdnsd, waypost and knot once, in that order
#               (the order rotates every round)
#   DURATION [15]  seconds per run        MIX [static]   a mix of run.sh
#   LOADGEN [mmsg]  CLIENTS [1]  OUTSTANDING [100]  (passed to run.sh)
#   BUILD [build]   the build directory holding the waypost binary
#   SHARED [<repo>/../shared]  where bench/peers lives
#   PORT [5310]     waypost's port
#   CONF []         a waypost.conf to serve with (default: an empty one)
# Every process this script starts is stopped by its PID on exit.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WORK="$(mktemp -d /tmp/waypost-bench.XXXXXX)"
mkdir -p "$WORK/dns"
cp "$ZONE" "$WORK/dns/example.com.json"
if [[ -n "${CONF:-}" ]]; then cp "$CONF" "$WORK/dns/waypost.conf"; else : > "$WORK/dns/waypost.conf"; fi
WPID=""
cleanup() {
  if [[ -n "$WPID" ]] && kill -0 "$WPID" 2>/dev/null; then
    kill -TERM "$WPID"; wait "$WPID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

RESULTS="$WORK/results.tsv"
: > "$RESULTS"

# Runs run.sh for one server; appends "server qps latency_ms srv_cpu% foreign%" lines.
one() {
  local server="$1" out tsv
  if [[ "$server" == waypost ]]; then
    nice -n -20 taskset -c 0 "$BIN" -cpus 1 -config "$WORK/dns" -port "$PORT" \
      -interface 127.0.0.1 -http '' > "$WORK/waypost.log" 2>&1 &
    WPID=$!
    out="$(PORT=$PORT SERVER_PID=$WPID bash "$RUNSH" external "$MIX" 2>&1)"
    kill -TERM "$WPID"; wait "$WPID" 2>/dev/null; WPID=""
  else
    out="$(bash "$RUNSH" "$server" "$MIX" 2>&1)"
  fi
  tsv="$(echo "$out" | awk '/^raw: /{print $2}')"
  if [[ -z "$tsv" || ! -f "$tsv" ]]; then
    echo "$server: run failed"; echo "$out" | tail -20; return 1
  fi
  awk -F'\t' -v s="$server" 'NR>1 {print s, $4, $5, $7, $11}' "$tsv" | tee -a "$RESULTS"
}

servers=(gdnsd waypost knot)
echo "server qps avg_latency_ms server_cpu% foreign_cpu%"
for r in $(seq 1 "$ROUNDS"); do
  for i in 0 1 2; do
    one "${servers[$(( (i + r - 1) % 3 ))]}" || exit 1
  done
done

wq=$(med waypost 2); wl=$(med waypost 3)
echo
printf '%-8s %12s %14s\n' server median_qps median_lat_ms
for s in waypost gdnsd knot; do printf '%-8s %12.0f %14s\n' "$s" "$(med $s 2)" "$(med $s 3)"; done
for s in gdnsd knot; do
  awk -v a="$wq" -v b="$(med $s 2)" -v la="$wl" -v lb="$(med $s 3)" -v s="$s" \
    'BEGIN{printf "waypost/%s: qps ratio %.2f, latency ratio %.2f (below 1 is faster)\n", s, a/b, la/lb}'
done
