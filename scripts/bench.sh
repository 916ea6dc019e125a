#!/bin/sh
# Builds a release build (build-perf/) and prints the performance figures of
# kelmsrc on the simulated camera's replay frames: per-buffer CPU time and
# throughput at 4 KiB, 256 KiB and 4 MiB against a live, timestamping fakesrc
# (the ratio the targets use), the plain fakesrc and appsrc; the cost at
# 4 MiB over 4 KiB; zero copy; element latency with one 30 fps stream and in
# five rounds with four, each beside the machine's bare wake-up in the same
# round, first with the threads where the system puts them, then with every
# thread on one core; then the parsers, the H.26x conversion and the camera's
# own calls.  Extra arguments go to perf-pipelines (--buffers N, --runs R,
# --latency-seconds S, --rounds K).  Takes about six minutes; run it when
# the machine is otherwise idle (the load average is printed first).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

meson setup build-perf --buildtype=release -Dbench=enabled --reconfigure >/dev/null 2>&1 || \
  meson setup build-perf --buildtype=release -Dbench=enabled
meson compile -C build-perf bench/perf/perf-pipelines bench/perf/perf-parsers

# The stand-in's library, and no scenario or trace from the environment.
export LD_LIBRARY_PATH="$PWD/build-perf/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unset KELM_SIM_SCENARIO KELM_SIM_TRACE

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
./build-perf/bench/perf/perf-pipelines "$@"
echo
echo "Parsers and conversion (real encoder frames):"
./build-perf/bench/perf/perf-parsers --benchmark_min_time=0.2 --benchmark_counters_tabular=true
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
