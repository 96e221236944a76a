#!/usr/bin/env bash
# refused.sh - waypost answering REFUSED (no zones) beside the bare responder.
#
# Builds a release waypost, then, alternating in one sitting, runs the bare responder
# (limit-mmsg: recvmmsg/sendmmsg, echoes the query with QR set) and waypost, each
# pinned to CPU 0 with one worker (-cpus 1), loaded from CPU 1 by the mmsg load
# generator through the shared run.sh ("external" mode for waypost). Prints each
# round's median queries per second, the server CPU, and waypost's ratio to the
# responder.
#
#   bash bench/refused.sh            # ROUNDS=2 DURATION=15 RUNS=3 by default
#
# Needs ../shared/bench/peers/setup.sh to have run once on the machine.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/.." && pwd)"
BENCH="${BENCH:-$REPO/../shared/bench}"
BUILD="${BUILD:-$REPO/build-release}"
ROUNDS="${ROUNDS:-2}"
PORT="${PORT:-5317}"
export DURATION="${DURATION:-15}" RUNS="${RUNS:-3}"
export LOADGEN=mmsg CLIENTS="${CLIENTS:-1}" OUTSTANDING="${OUTSTANDING:-100}"

[[ -x /tmp/peers-bench/bin/udp_mmsg_load ]] || { echo "run $BENCH/peers/setup.sh first"; exit 1; }

cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DWAYPOST_TESTS=OFF -DWAYPOST_WERROR=OFF >/dev/null
cmake --build "$BUILD" -j 2 --target waypost >/dev/null

WORK="$(mktemp -d /tmp/waypost-bench-XXXXXX)"
WPID=""
cleanup() {
  if [[ -n "$WPID" ]] && kill -0 "$WPID" 2>/dev/null; then kill -TERM "$WPID"; wait "$WPID" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/dns"
: > "$WORK/dns/waypost.conf"
# run.sh waits for a NOERROR answer before loading; without zones waypost answers
# REFUSED, so use a copy that accepts that too.
sed 's/grep -q .status: NOERROR./grep -Eq "status: (NOERROR|REFUSED)"/' \
  "$BENCH/peers/run.sh" > "$WORK/run.sh"

summary() {  # server-name output-file -> "qps srv_cpu%"
  awk -v s="$1" '$1==s && $2=="static" {print $4, $8}' "$2" | tail -1
}

declare -a LIMIT WAYPOST
for round in $(seq 1 "$ROUNDS"); do
  bash "$WORK/run.sh" limit-mmsg static > "$WORK/limit.out" 2>&1 || { cat "$WORK/limit.out"; exit 1; }
  LIMIT+=("$(summary limit-mmsg "$WORK/limit.out")")

  nice -n -20 taskset -c 0 "$BUILD/waypost" -cpus 1 -config "$WORK/dns" -interface 127.0.0.1 \
    -port "$PORT" -http '' > "$WORK/waypost.log" 2>&1 &
  WPID=$!
  PORT="$PORT" SERVER_PID="$WPID" bash "$WORK/run.sh" external static > "$WORK/waypost.out" 2>&1 \
    || { cat "$WORK/waypost.out" "$WORK/waypost.log"; exit 1; }
  kill -TERM "$WPID"; wait "$WPID" || true; WPID=""
  WAYPOST+=("$(summary external "$WORK/waypost.out")")
  grep -q 'REFUSED' "$WORK/waypost.out" || echo "warning: no REFUSED answers counted" >&2

  read -r lq lc <<<"${LIMIT[-1]}"; read -r wq wc <<<"${WAYPOST[-1]}"
  # Server CPU per query (microseconds) holds up better than qps on a shared machine.
  printf 'round %d: bare responder %8.0f qps (srv cpu %s%%, %.2f us/q)   waypost %8.0f qps (srv cpu %s%%, %.2f us/q)   qps ratio %.3f   cpu/q ratio %.3f\n' \
    "$round" "$lq" "$lc" "$(awk -v c="$lc" -v q="$lq" 'BEGIN{print c*1e4/q}')" \
    "$wq" "$wc" "$(awk -v c="$wc" -v q="$wq" 'BEGIN{print c*1e4/q}')" \
    "$(awk -v a="$wq" -v b="$lq" 'BEGIN{print a/b}')" \
    "$(awk -v a="$wc" -v b="$wq" -v c="$lc" -v d="$lq" 'BEGIN{print (a/b)/(c/d)}')"
done
