#!/bin/sh
# ThreadSanitizer run of the threaded tests (build dir build-rel-tsan/): the
# lifecycle table, the stress tests and the negotiation thread tests.
#
# What it can and cannot see: GLib's GMutex and GCond are futex-based and not
# intercepted, so ThreadSanitizer does not see them order anything; every
# access guarded by a GMutex (FrameRef counts, stream_lock, the object lock,
# GStreamer's own locks) can show up as a race that is none.  The run is
# therefore a triage: reports are grouped by the first frame in our own code
# (src/ or tests/), and a report counts as a finding only when that access is
# not under a GMutex by design.  GLib's and GStreamer's internals are
# suppressed (called_from_lib) since they are uninstrumented.
#
# Usage: scripts/tsan.sh [CYCLES]   (stress cycles, default 50)
# Prints the number of reports per first frame of ours; exits non-zero only
# when a test fails (reports alone do not fail it: see above).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-rel-tsan
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Db_sanitize=thread -Db_lundef=false -Dbench=disabled >/dev/null
fi
programs="tests/reliability/reliability_lifecycle tests/reliability/reliability_stress
  tests/negotiation/test-negotiation-threads"
for p in $programs; do ninja -C "$build" "$p" >/dev/null; done

supp="$build/tsan.supp"
printf 'called_from_lib:libglib-2.0.so\ncalled_from_lib:libgobject-2.0.so\ncalled_from_lib:libgstreamer-1.0.so\ncalled_from_lib:libgstbase-1.0.so\ncalled_from_lib:libgstcheck-1.0.so\n' >"$supp"
export TSAN_OPTIONS="suppressions=$root/$supp:report_signal_unsafe=0:history_size=4:halt_on_error=0:exitcode=0"
export GST_REGISTRY="$root/$build/tsan-registry.bin" KELM_SIM_SCENARIO="" KELM_SIM_TRACE=""
export G_DEBUG=fatal-criticals KELM_STRESS_CYCLES="${1:-50}" KELM_WAIT_SCALE=5

status=0
for p in $programs; do
  name=$(basename "$p")
  log="$build/tsan-$name.log"
  if "$build/$p" --gtest_brief=1 >"$log" 2>&1; then result=ok; else result="FAILED (see $log)"; status=1; fi
  reports=$(grep -c "WARNING: ThreadSanitizer" "$log" || true)
  printf '%-30s reports: %-5s %s\n' "$name" "$reports" "$result"
  # First frame of ours in each report's first stack.
  awk '/WARNING: ThreadSanitizer/ {want=1; next}
       want && /#[0-9]+ .*\/(src|tests)\// {sub(/.*#[0-9]+ /, ""); sub(/ \/.*\//, " "); print; want=0}' \
    "$log" | sort | uniq -c | sort -rn | head -15
done
exit $status
