#!/bin/sh
# Builds the libFuzzer targets of the header NAL iterator and the codec
# configuration records (clang, ASan + UBSan, build dir build-fuzz/) and runs
# each for a while, starting from its seed corpus in tests/fuzz/corpus/.
#
# Usage: scripts/fuzz.sh [-n RUNS] [-o DIR] [-k] [SECONDS] [TARGET...]
#   SECONDS   time per target (default 60); ignored with -n
#   -n RUNS   run each target for RUNS executions instead of a time
#   -o DIR    where new corpus entries and crash files go
#             (default: ${TMPDIR:-/tmp}/kelm-fuzz); never the repo unless -k
#   -k        keep new corpus entries in the repo's seed corpus instead
#   TARGET    fuzz-headernal, fuzz-codecdata-h26x, fuzz-codecdata-av1
#             (default: all three)
# Prints per target the executions, the coverage (edges) and features
# libFuzzer reports at the end, and where any crash file went.  Exits
# non-zero when a target found a crash or failed to run.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

runs=""
out="${TMPDIR:-/tmp}/kelm-fuzz"
keep=0
while getopts "n:o:k" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    o) out=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds=60
case "${1:-}" in
  ''|*[!0-9]*) ;;
  *) seconds=$1; shift ;;
esac
targets=${*:-"fuzz-headernal fuzz-codecdata-h26x fuzz-codecdata-av1"}

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ meson setup "$build" -Dfuzzing=true -Dbench=disabled \
    -Db_sanitize=address,undefined -Db_lundef=false >/dev/null
fi
for t in $targets; do ninja -C "$build" "tests/parsers/$t" >/dev/null; done

# Leaks are checked per input by libFuzzer; the check at exit would only
# see what GLib keeps until exit by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:leak_check_at_exit=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"

status=0
for t in $targets; do
  seeds="$root/tests/fuzz/corpus/$t"
  work="$out/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  # libFuzzer adds new inputs to the first corpus directory only.
  if [ "$keep" = 1 ]; then dirs="$seeds"; else dirs="$work/corpus $seeds"; fi
  if [ -n "$runs" ]; then limit="-runs=$runs"; else limit="-max_total_time=$seconds"; fi
  log="$work/last.log"
  # shellcheck disable=SC2086
  if "$build/tests/parsers/$t" $limit -print_final_stats=1 -max_len=4096 \
      -artifact_prefix="$work/crashes/" $dirs >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$work/crashes" -type f | wc -l)
  printf '%-22s executions %-10s coverage %-6s features %-6s crash files %s  %s\n' \
    "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes" "$result"
done
echo "new corpus entries and crash files: $out"
exit $status
