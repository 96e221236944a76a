#!/usr/bin/env bash
# static_a.sh - a static A answer (www.example.com A) from waypost with one worker on
# one core, beside gdnsd and Knot DNS serving the same records, in one sitting,
# alternating the servers round by round. Prints each run, then per server the medians
# of queries per second, latency, lost queries and queries in flight, and the ratios
# waypost / peer for queries per second and average latency, both as the ratio of the
# medians and as the median of the ratios within each round.
#
#   bash bench/static_a.sh
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh) and a
# release build (make build). Knobs (defaults in brackets):
#   ROUNDS [3]  rounds; each round runs every server of SERVERS once, in that order
#               (the order rotates every round)
#   SERVERS ["gdnsd waypost knot"]  the servers to run (peers by run.sh's names)
#   DURATION [15]  seconds per run        MIX [static]   a mix of run.sh
#   LOADGEN [mmsg]  CLIENTS [1]  OUTSTANDING [100]  (passed to run.sh)
#   BUILD [build]   the build directory holding the waypost binary
#   SHARED [<repo>/../shared]  where bench/peers lives
#   PORT [5310]     waypost's port
#   CONF []         a waypost.conf to serve with (default: an empty one)
#   ALT_CONF []     a second waypost.conf; the server name waypost-alt in SERVERS runs
#                   the same binary with it, and its ratios to waypost are printed too
#   ALT_ZONE []     the zone file waypost-alt serves as example.com (default: the peers')
#   ALT_BIN []      a second waypost binary for waypost-alt (default: the same binary);
#                   waypost-alt takes CONF unless ALT_CONF is given
# Every process this script starts is stopped by its PID on exit.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SERVERS="${SERVERS:-gdnsd waypost knot}"

WORK="$(mktemp -d /tmp/waypost-bench.XXXXXX)"
mkdir -p "$WORK/dns"
cp "$ZONE" "$WORK/dns/example.com.json"
if [[ -n "${CONF:-}" ]]; then cp "$CONF" "$WORK/dns/waypost.conf"; else : > "$WORK/dns/waypost.conf"; fi
if [[ -n "${ALT_CONF:-}${ALT_ZONE:-}${ALT_BIN:-}" ]]; then
  mkdir -p "$WORK/alt"
  cp "${ALT_ZONE:-$ZONE}" "$WORK/alt/example.com.json"
  cp "${ALT_CONF:-$WORK/dns/waypost.conf}" "$WORK/alt/waypost.conf"
fi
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

# Runs run.sh for one server in round $2; appends
# "server qps latency_ms lost% srv_cpu% foreign% round" lines.
one() {
  local server="$1" round="$2" out tsv
  if [[ "$server" == waypost || "$server" == waypost-alt ]]; then
    local dir="$WORK/dns" bin="$BIN"
    [[ "$server" == waypost-alt ]] && dir="$WORK/alt" bin="${ALT_BIN:-$BIN}"
    nice -n -20 taskset -c 0 "$bin" -cpus 1 -config "$dir" -port "$PORT" \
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
  awk -F'\t' -v s="$server" -v r="$round" 'NR>1 {print s, $4, $5, $6, $7, $11, r}' "$tsv" \
    | tee -a "$RESULTS"
}

read -r -a servers <<< "$SERVERS"
n=${#servers[@]}
echo "server qps avg_latency_ms lost% server_cpu% foreign_cpu% round"
for r in $(seq 1 "$ROUNDS"); do
  for i in $(seq 0 $((n - 1))); do
    one "${servers[$(( (i + r - 1) % n ))]}" "$r" || exit 1
  done
done

# The machine's speed drifts between runs, so besides the ratio of the medians the
# median of the ratios within each round is given (the two servers ran minutes apart at
# most). Queries in flight (queries per second x latency, Little's law) explain the
# latency: with no loss the load generator keeps OUTSTANDING queries in flight, and a
# lost query holds its slot until the generator's time-out, so a server that loses some
# shows a lower latency at the same speed.
echo
printf '%-8s %12s %14s %8s %10s\n' server median_qps median_lat_ms lost% in_flight
# The median of server $3's (default waypost's) column $2 over server $1's, round by
# round.
per_round() {
  awk -v s="$1" -v c="$2" -v n="${3:-waypost}" '$1==n {w[$7]=$c} $1==s {p[$7]=$c}
    END {for (r in w) if (r in p) print w[r] / p[r]}' "$RESULTS" | median
}
for s in "${servers[@]}"; do
  inflight=$(awk -v s="$s" '$1==s {print $2 * $3 / 1000}' "$RESULTS" | median)
  printf '%-8s %12.0f %14s %8s %10.0f\n' "$s" "$(med "$s" 2)" "$(med "$s" 3)" "$(med "$s" 4)" \
    "$inflight"
done
ratios() {
  local n="$1" s="$2"
  awk -v a="$(med "$n" 2)" -v b="$(med "$s" 2)" -v la="$(med "$n" 3)" -v lb="$(med "$s" 3)" \
    -v n="$n" -v s="$s" -v rq="$(per_round "$s" 2 "$n")" -v rl="$(per_round "$s" 3 "$n")" \
    'BEGIN{printf "%s/%s: qps ratio %.3f (per round %.3f), latency ratio %.2f (per round %.2f; below 1 is faster)\n", n, s, a/b, rq, la/lb, rl}'
}
for s in "${servers[@]}"; do
  [[ "$s" == waypost || "$s" == waypost-alt ]] && continue
  ratios waypost "$s"
  [[ " ${servers[*]} " == *" waypost-alt "* ]] && ratios waypost-alt "$s"
done
[[ " ${servers[*]} " == *" waypost-alt "* ]] && ratios waypost-alt waypost
exit 0
