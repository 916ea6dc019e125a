#!/bin/sh
# Conformance run: kelmsrc's output in every format, size, key-frame
# interval and scenario (plain, pause/resume, caps change, key-frame
# requests, AV1 layers), judged by dav1d, ffmpeg and ffprobe; prints a
# table and ends with "conformance: N of M runs clean".  See
# scripts/conformance.py for the options (--quick: the part CI runs, a few
# minutes on two cores) and docs/conformance.md for a full run.
#
# Environment: KELM_BUILD_DIR   build directory (default: build), built
# beforehand; the plug-in and the simulated camera of that build are used.
set -eu
cd "$(dirname "$0")/.."
build_dir="${KELM_BUILD_DIR:-build}"
[ -f "$build_dir/src/libgstkelm.so" ] || { echo "conformance: build $build_dir first" >&2; exit 2; }
build_abs="$(cd "$build_dir" && pwd)"
export GST_PLUGIN_PATH="$build_abs/src"
export GST_REGISTRY="$build_abs/gst-registry-conformance.bin"
export LD_LIBRARY_PATH="$build_abs/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec /usr/bin/python3 scripts/conformance.py "$@"
