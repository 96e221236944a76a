#!/usr/bin/env bash
# querylog.sh - the static answer (run.sh mix `static`, www.example.com A) from waypost
# with one worker on one core, with the query log off, with the JSON-lines logger
# ([QueryLog] Path) and with the Avro logger ([AvroLog] Path), in one sitting,
# alternating the three round by round. Prints each run and the ratios of the medians
# (json / off, avro / off) for queries per second, and the median of the ratios within
# each round (the figure to quote when the machine changes speed during the sitting).
#
#   bash bench/querylog.sh
#
# Needs the peers set up once per machine (bash $SHARED/bench/peers/setup.sh) and a
# release build (make build). Knobs (defaults in brackets): ROUNDS [6], DURATION [15],
# MIX [static], LOADGEN [mmsg], CLIENTS [1], OUTSTANDING [100], BUILD [build],
# SHARED [<repo>/../shared], PORT [5310], LOGDIR [a temporary directory] where the logs
# are written (they are removed after each run). Every process this script starts is
# stopped by its PID on exit.
set -uo pipefail

ROUNDS="${ROUNDS:-6}"  # at least six alternated rounds for a figure to quote
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WORK="$(mktemp -d /tmp/qlbench.XXXXXX)"
LOGDIR="${LOGDIR:-$WORK/logs}"
mkdir -p "$WORK/dns"
cp "$ZONE" "$WORK/dns/example.com.json"
WPID=""
cleanup() {
  if [[ -n "$WPID" ]] && kill -0 "$WPID" 2>/dev/null; then
    kill -TERM "$WPID"; wait "$WPID" 2>/dev/null
  fi
  rm -rf "$WORK"
  [[ "$LOGDIR" == "$WORK/logs" ]] || rm -rf "$LOGDIR/querylog-bench"
}
trap cleanup EXIT INT TERM
RESULTS="$WORK/results.tsv"
: > "$RESULTS"

# Runs one mode (off, json, avro) in round $2; appends
# "mode qps latency_ms srv_cpu% foreign% log_size round".
one() {
  local mode="$1" round="$2" out tsv logs="$LOGDIR/querylog-bench"
  rm -rf "$logs"; mkdir -p "$logs"
  case "$mode" in
    off) : > "$WORK/dns/waypost.conf";;
    json) printf '[QueryLog]\n\tPath = %s/query.log\n\tMaxSize = 100\n\tKeep = 1\n' "$logs" \
            > "$WORK/dns/waypost.conf";;
    avro) printf '[AvroLog]\n\tPath = %s\n' "$logs" > "$WORK/dns/waypost.conf";;
  esac
  nice -n -20 taskset -c 0 "$BIN" -cpus 1 -config "$WORK/dns" -port "$PORT" \
    -interface 127.0.0.1 -http '' > "$WORK/waypost.log" 2>&1 &
  WPID=$!
  out="$(PORT=$PORT SERVER_PID=$WPID bash "$RUNSH" external "$MIX" 2>&1)"
  kill -TERM "$WPID"; wait "$WPID" 2>/dev/null; WPID=""
  local logged
  logged="$(du -sh "$logs" | cut -f1)"
  rm -rf "$logs"
  tsv="$(echo "$out" | awk '/^raw: /{print $2}')"
  if [[ -z "$tsv" || ! -f "$tsv" ]]; then
    echo "$mode: run failed"; echo "$out" | tail -20; tail -5 "$WORK/waypost.log"; return 1
  fi
  awk -F'\t' -v s="$mode" -v l="$logged" -v r="$round" 'NR>1 {print s, $4, $5, $7, $11, l, r}' \
    "$tsv" | tee -a "$RESULTS"
}

modes=(off json avro)
echo "mode qps avg_latency_ms server_cpu% foreign_cpu% log_size round"
for r in $(seq 1 "$ROUNDS"); do
  for i in 0 1 2; do
    one "${modes[$(( (i + r - 1) % 3 ))]}" "$r" || exit 1
  done
done

echo
printf '%-6s %12s %14s\n' mode median_qps median_lat_ms
for m in "${modes[@]}"; do printf '%-6s %12.0f %14s\n' "$m" "$(med $m 2)" "$(med $m 3)"; done
for m in json avro; do
  # Each round's ratio, in round order, then their median.
  by_round="$(awk -v m="$m" '$1 == m {q[$7] = $2} $1 == "off" {o[$7] = $2}
    END {for (r = 1; r in q; r++) if (o[r] > 0) printf "r%d %.3f\n", r, q[r] / o[r]}' "$RESULTS")"
  per_round="$(echo "$by_round" | awk '{print $2}' | sort -g)"
  awk -v a="$(med $m 2)" -v b="$(med off 2)" -v m="$m" -v pr="$(echo "$per_round" | median)" \
    -v all="$(echo "$by_round" | paste -sd, | sed 's/,/, /g')" \
    'BEGIN{printf "%s/off: qps ratio of medians %.2f, median of per-round ratios %.2f (rounds: %s)\n", m, a/b, pr, all}'
done
