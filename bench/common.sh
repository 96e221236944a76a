# common.sh - settings and helpers shared by the benchmark scripts that run waypost
# beside the peers of $SHARED/bench (sourced, not run). Sets REPO, SHARED, RUNSH, ZONE,
# BIN, ROUNDS, MIX, PORT and exports the run.sh knobs; checks that the build and the
# peers are there; defines median and med (the median of column $2 over the rows of
# $RESULTS whose first column is $1).
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHARED="${SHARED:-$REPO/../shared}"
RUNSH="$SHARED/bench/peers/run.sh"
ZONE="$SHARED/bench/zones/example.com.json"
BUILD="${BUILD:-build}"
BIN="$REPO/$BUILD/waypost"
ROUNDS="${ROUNDS:-3}"
MIX="${MIX:-static}"
PORT="${PORT:-5310}"
export DURATION="${DURATION:-15}" LOADGEN="${LOADGEN:-mmsg}" CLIENTS="${CLIENTS:-1}"
export OUTSTANDING="${OUTSTANDING:-100}" RUNS=1

[[ -x "$BIN" ]] || { echo "no $BIN: run 'make build' first"; exit 1; }
[[ -f "$RUNSH" && -f "$ZONE" ]] || { echo "no $SHARED/bench: set SHARED"; exit 1; }
[[ -d /tmp/peers-bench/conf ]] || { echo "run bash $SHARED/bench/peers/setup.sh first"; exit 1; }

median() { sort -g | awk '{a[NR]=$1} END{ if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2 }'; }
med() { awk -v s="$1" -v c="$2" '$1==s {print $c}' "$RESULTS" | median; }
