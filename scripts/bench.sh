#!/bin/sh
# Builds a release build (build-perf/) and prints the performance figures of
# kelmsrc on the simulated camera's replay frames: per-buffer CPU time and
# throughput against fakesrc and appsrc at 4 KiB, 256 KiB and 4 MiB, zero
# copy, element latency with one and four 30 fps streams, then the parsers
# and the H.26x conversion.  Extra arguments go to perf-pipelines
# (--buffers N, --runs R, --latency-seconds S).  Takes about two minutes.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

meson setup build-perf --buildtype=release -Dbench=enabled --reconfigure >/dev/null 2>&1 || \
  meson setup build-perf --buildtype=release -Dbench=enabled
meson compile -C build-perf bench/perf/perf-pipelines bench/perf/perf-parsers

# The stand-in's library, and no scenario or trace from the environment.
export LD_LIBRARY_PATH="$PWD/build-perf/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unset KELM_SIM_SCENARIO KELM_SIM_TRACE

./build-perf/bench/perf/perf-pipelines "$@"
echo
echo "Parsers and conversion (real encoder frames):"
./build-perf/bench/perf/perf-parsers --benchmark_min_time=0.2 --benchmark_counters_tabular=true
