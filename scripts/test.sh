#!/bin/sh
# Sets up the machine, then builds and runs every test twice: in a normal
# build (build/) and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/).  Both builds treat warnings as
# errors.  Each step prints its time (scripts/steps.sh).
#
# The sanitizer build is optimised for debugging (-Og) with line tables only
# (-g1): the instrumentation of both sanitizers at -O2 with full debug
# information takes GCC several times as long to compile, and the reports'
# stack traces need no more than file and line.  In CI (CI=true) the normal
# build has line tables only as well, for the same reason (a third of its
# compile time); valgrind's reports still give file and line.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/steps.sh

# setup DIR OPTION...: configures DIR with these options, a new or an
# existing build directory alike.
setup() {
  dir=$1
  shift
  meson setup "$dir" --reconfigure "$@" >/dev/null 2>&1 || meson setup "$dir" "$@"
}

plain_build() {
  if [ "${CI:-}" = true ]; then
    setup build -Dwerror=true -Ddebug=false -Dcpp_args=-g1 -Dc_args=-g1
  else
    setup build -Dwerror=true
  fi
  meson compile -C build
}

sanitizer_build() {
  setup build-asan -Db_sanitize=address,undefined -Db_lundef=false -Dbench=disabled \
    -Doptimization=g -Ddebug=false -Dcpp_args=-g1 -Dc_args=-g1 -Dwerror=true
  meson compile -C build-asan
}

# A failed build ends the run; failed tests do not keep the other build
# from being tested: the exit status says whether any step failed.
failed=0
step "machine setup" ./scripts/setup.sh
step "plain build" plain_build
# The normal build's tests mostly wait for the camera's frames (about two
# thirds of a core each): three at a time keep two cores busy.  The
# sanitizer build's tests use more of a core each: two at a time.
step "plain tests" meson test -C build --print-errorlogs --num-processes 3 || failed=1
step "sanitizer build" sanitizer_build
# The sanitizer options and suppressions are set by tests/meson.build.
step "sanitizer tests" meson test -C build-asan --print-errorlogs --num-processes 2 \
  --timeout-multiplier 3 || failed=1
exit "$failed"
