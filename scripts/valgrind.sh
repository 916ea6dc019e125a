#!/bin/sh
# Memcheck run of the element's tests (suites element, negotiation, delivery
# and reliability) in a build without sanitizers (build-rel/, or $KELM_BUILD_DIR), with the flags
# GStreamer's own CI uses: full leak check, definite and indirect leaks are
# errors, GSlice off (G_SLICE=always-malloc), GLib's gc-friendly mode, GLib's
# suppression file when installed plus tests/valgrind.supp.
#
# Usage: scripts/valgrind.sh [SUITE...]   (default: the four suites above)
# Prints per test its valgrind error count; exits non-zero when any test
# failed or had a valgrind error.  Logs: build-rel/valgrind.log and
# build-rel/meson-logs/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
suites=${*:-"element negotiation delivery reliability"}

build=${KELM_BUILD_DIR:-build-rel}
if [ ! -f "$build/build.ninja" ]; then meson setup "$build" -Dbench=disabled >/dev/null; fi
ninja -C "$build" >/dev/null

supp="--suppressions=$root/tests/valgrind.supp"
if [ -f /usr/share/glib-2.0/valgrind/glib.supp ]; then
  supp="--suppressions=/usr/share/glib-2.0/valgrind/glib.supp $supp"
fi

# The tests' own environment sets G_DEBUG; the wrapper adds gc-friendly to it.
wrapper="$build/valgrind-wrapper.sh"
cat >"$wrapper" <<WRAP
#!/bin/sh
export G_SLICE=always-malloc G_DEBUG="\${G_DEBUG:+\$G_DEBUG,}gc-friendly"
export KELM_WAIT_SCALE=30 KELM_STRESS_CYCLES=10 KELM_UNDER_VALGRIND=1
exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 --fair-sched=yes \
  --trace-children=no $supp "\$@"
WRAP
chmod +x "$wrapper"

# One run of all the suites, so that two tests run at a time throughout.
suite_args=""
for s in $suites; do suite_args="$suite_args --suite $s"; done
status=0
# shellcheck disable=SC2086
meson test -C "$build" $suite_args --no-rebuild --num-processes 2 \
  --wrapper "$root/$wrapper" --timeout-multiplier 20 --print-errorlogs >"$build/valgrind.log" 2>&1 \
  || status=1
grep -E '^ *[0-9]+/[0-9]+ ' "$build/valgrind.log" || true
grep -h "ERROR SUMMARY" "$build"/meson-logs/testlog-valgrind-wrapper.sh.txt 2>/dev/null |
  sed 's/^==[0-9]*== //' | sort | uniq -c || true
exit $status
