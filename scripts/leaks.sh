#!/bin/sh
# Pipeline tests under GStreamer's leaks tracer (build dir build-rel/, or $KELM_BUILD_DIR): every
# GstObject and GstMiniObject made during a test program must be gone at
# gst_deinit.  The tracer alone exits 0 even when it finds leaks; it reports
# them with a GLib warning, which G_DEBUG=fatal-warnings makes fatal.
#
# Usage: scripts/leaks.sh [TEST-BINARY...]
#   default: the reliability tests and the delivery pipelines and frame
#   reference tests.
# Prints per program the objects alive at exit (0 expected); the tracer's
# list of leaked objects is in build-rel/leaks-NAME.log.  Exits non-zero on
# any leak or failure.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KELM_BUILD_DIR:-build-rel}
if [ ! -f "$build/build.ninja" ]; then meson setup "$build" -Dbench=disabled >/dev/null; fi
ninja -C "$build" >/dev/null

programs=${*:-"tests/reliability/reliability_lifecycle tests/reliability/reliability_bad_input
  tests/reliability/reliability_stress tests/delivery/delivery_pipelines
  tests/delivery/delivery_frameref"}

export GST_TRACERS=leaks GST_DEBUG="GST_TRACER:7" GST_DEBUG_NO_COLOR=1
export G_DEBUG=fatal-warnings,fatal-criticals
export GST_REGISTRY="$root/$build/leaks-registry.bin" KELM_SIM_SCENARIO="" KELM_SIM_TRACE=""

status=0
for p in $programs; do
  name=$(basename "$p")
  log="$build/leaks-$name.log"
  if "$build/$p" --gtest_brief=1 >"$log" 2>&1; then result=ok; else result="FAILED (see $log)"; status=1; fi
  alive=$(grep -c ":: object-alive" "$log" || true)
  printf '%-28s objects alive at exit: %-4s %s\n' "$name" "$alive" "$result"
  [ "$alive" -eq 0 ] || status=1
done
exit $status
