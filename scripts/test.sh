#!/bin/sh
# Sets up the machine, then builds and runs every test twice: in a normal
# build (build/) and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

meson setup build --reconfigure >/dev/null 2>&1 || meson setup build
meson compile -C build
meson test -C build --print-errorlogs --num-processes 2

meson setup build-asan -Db_sanitize=address,undefined -Db_lundef=false -Dbench=disabled \
  --reconfigure >/dev/null 2>&1 || \
  meson setup build-asan -Db_sanitize=address,undefined -Db_lundef=false -Dbench=disabled
meson compile -C build-asan
# The sanitizer options and suppressions are set by tests/meson.build.
meson test -C build-asan --print-errorlogs --num-processes 2 --timeout-multiplier 3
