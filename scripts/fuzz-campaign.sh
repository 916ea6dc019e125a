#!/bin/sh
# Long fuzzing campaigns: every libFuzzer target (the three parser targets and
# the frame conversion target) for a fixed number of executions under
# AddressSanitizer and UndefinedBehaviorSanitizer, in the build dir
# build-fuzz-rel/ (clang, -Dfuzzing=true).
#
# Usage: scripts/fuzz-campaign.sh [-n RUNS] [-j JOBS] [-o DIR] [TARGET...]
#   -n RUNS   executions per target (default 10000000)
#   -j JOBS   targets run at once (default 1; the machine may have 2 cores)
#   -o DIR    work dir: new corpus entries, crash files and logs
#             (default ${TMPDIR:-/tmp}/kelm-fuzz-campaign)
#   TARGET    fuzz-headernal fuzz-codecdata-h26x fuzz-codecdata-av1
#             fuzz-frames (default: all four)
# Prints one line per target: executions, coverage (edges), features, the
# number of crash files and the run time.  Exits non-zero when a target
# found something or failed to run.  Crash inputs belong, once fixed, in the
# target's seed corpus (tests/fuzz/corpus/ or tests/fuzz-frames/corpus/).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

runs=10000000
jobs=1
out="${TMPDIR:-/tmp}/kelm-fuzz-campaign"
while getopts "n:j:o:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=${*:-"fuzz-headernal fuzz-codecdata-h26x fuzz-codecdata-av1 fuzz-frames"}

build=build-fuzz-rel
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ meson setup "$build" -Dfuzzing=true -Dbench=disabled \
    -Db_sanitize=address,undefined -Db_lundef=false >/dev/null
fi

# Where each target's binary (in the build dir) and seed corpus live.
target_path() {
  case $1 in
    fuzz-frames) echo "tests/reliability/$1" ;;
    *) echo "tests/parsers/$1" ;;
  esac
}
binary() { echo "$build/$(target_path "$1")"; }
seeds() {
  case $1 in
    fuzz-frames) echo "$root/tests/fuzz-frames/corpus" ;;
    *) echo "$root/tests/fuzz/corpus/$1" ;;
  esac
}
for t in $targets; do ninja -C "$build" "$(target_path "$t")" >/dev/null; done

# Leaks are checked per input by libFuzzer; the check at exit would only see
# what GLib keeps until exit by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:leak_check_at_exit=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
export KELM_SIM_SCENARIO="" KELM_SIM_TRACE="" G_DEBUG=fatal-criticals
# fuzz-frames: KELM_FUZZ_MAX_MEMORIES=N skips frames that may need more than
# N memories (a way around an open finding there); unset by default.

run_target() {
  t=$1
  work="$out/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  log="$work/campaign.log"
  start=$(date +%s)
  if "$(binary "$t")" -runs="$runs" -print_final_stats=1 -max_len=4096 -timeout=30 \
      -artifact_prefix="$work/crashes/" "$work/corpus" "$(seeds "$t")" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
  fi
  secs=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$work/crashes" -type f | wc -l)
  printf '%-22s executions %-10s coverage %-6s features %-6s crash files %-3s %6ss  %s\n' \
    "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes" "$secs" "$result" \
    >"$work/summary"
  [ "$result" = ok ] && [ "$crashes" -eq 0 ]
}

status=0
pids=""
running=0
for t in $targets; do
  run_target "$t" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    # Waits for the oldest run before starting the next.
    # shellcheck disable=SC2086
    set -- $pids
    first=$1
    shift
    pids="$*"
    wait "$first" || status=1
    running=$((running - 1))
  fi
done
for p in $pids; do wait "$p" || status=1; done
for t in $targets; do cat "$out/$t/summary"; done
echo "corpus entries, crash files and logs: $out"
exit $status
