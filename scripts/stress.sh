#!/bin/sh
# Long stress run of kelmsrc under AddressSanitizer and UndefinedBehavior-
# Sanitizer (build dir build-rel-asan/, or $KELM_ASAN_BUILD_DIR): NULL <-> PLAYING cycles of four
# elements on four channels, and eight threads of signals, events and
# property sets while streaming and changing state; then the lifecycle and
# bad-input tables once more in the same build.
#
# Usage: scripts/stress.sh [CYCLES]   (default 1000; the normal tests run 50)
# Exits non-zero on any failure, sanitizer report, leak or deadlock (each
# state change is bounded by a watchdog that aborts).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${1:-1000}

build=${KELM_ASAN_BUILD_DIR:-build-rel-asan}
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Db_sanitize=address,undefined -Db_lundef=false -Dbench=disabled \
    -Doptimization=g -Ddebug=false -Dcpp_args=-g1 -Dc_args=-g1 >/dev/null
fi
ninja -C "$build" tests/reliability/reliability_stress tests/reliability/reliability_lifecycle \
  tests/reliability/reliability_bad_input >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
export GST_REGISTRY="$root/$build/stress-registry.bin" KELM_SIM_SCENARIO="" KELM_SIM_TRACE=""
export G_DEBUG=fatal-criticals KELM_STRESS_CYCLES="$cycles"

for t in reliability_stress reliability_lifecycle reliability_bad_input; do
  start=$(date +%s)
  "$build/tests/reliability/$t" --gtest_brief=1
  echo "$t: passed in $(( $(date +%s) - start )) s (cycles $cycles)"
done
