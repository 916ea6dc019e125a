#!/bin/sh
# Runs GStreamer's own checker, gst-validate, over kelmsrc: every output
# format through its parser and decoder into a sink with sync=true, under the
# scenarios play_5s, pause_resume and change_state_intensive.  Any issue
# fails the run, except one (below).
#
#   scripts/validate.sh           builds gst-validate into build-validate/
#                                 from ../shared/tools/gst-validate (skips,
#                                 with a message, when that is not there)
#   scripts/validate.sh --build   only builds it (when it is not built yet)
#
# Environment: KELM_BUILD_DIR (default build) holds the built plug-in;
# KELM_VALIDATE_PREFIX (default build-validate) where gst-validate goes;
# KELM_VALIDATE_SCENARIOS and KELM_VALIDATE_FORMATS narrow the run (names
# separated by spaces).
#
# The exception: validate reports "EOS events that are part of the same
# pipeline 'operation' should have the same seqnum" now and then after its
# scenario's own eos action; videotestsrc is-live=true shows the same.  It
# comes from the scenario's way of ending a live pipeline, not from the
# source, and is not counted.
set -eu
cd "$(dirname "$0")/.."
build=${KELM_BUILD_DIR:-build}
prefix=$(realpath -m "${KELM_VALIDATE_PREFIX:-build-validate}")
tools=../shared/tools/gst-validate

if [ ! -x "$prefix/bin/gst-validate-1.0" ]; then
  if [ ! -x "$tools/build.sh" ]; then
    echo "validate: skipped: $tools/build.sh is not there (gst-validate is not packaged by Debian)"
    exit 0
  fi
  start=$(date +%s)
  "$tools/build.sh" "$prefix"
  echo "validate: gst-validate built in $(($(date +%s) - start)) s"
fi
[ "${1:-}" = --build ] && exit 0
[ -f "$build/src/libgstkelm.so" ] || { echo "validate: no plug-in in $build/src" >&2; exit 1; }

arch_lib=$(ls -d "$prefix"/lib/*/ 2>/dev/null | head -n 1)
arch_lib=${arch_lib%/}
[ -n "$arch_lib" ] || arch_lib="$prefix/lib"
export PATH="$prefix/bin:$PATH"
export LD_LIBRARY_PATH="$arch_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export GST_PLUGIN_PATH="$arch_lib/gstreamer-1.0:$(realpath "$build/src")"
export GST_REGISTRY="$prefix/registry.bin"
export KELM_SIM_SCENARIO="" KELM_SIM_TRACE=""

size="width=640,height=480,framerate=30/1"
pipeline() {
  case "$1" in
    h264) echo "video/x-h264,stream-format=avc,$size ! h264parse ! avdec_h264" ;;
    h265) echo "video/x-h265,stream-format=hvc1,$size ! h265parse ! avdec_h265" ;;
    av1) echo "video/x-av1,$size ! av1parse ! av1dec" ;;
    jpeg) echo "image/jpeg,$size ! jpegparse ! jpegdec" ;;
    nv12) echo "video/x-raw,format=NV12,$size ! videoconvert" ;;
    gray8) echo "video/x-raw,format=GRAY8,$size ! videoconvert" ;;
  esac
}

scenarios=${KELM_VALIDATE_SCENARIOS:-"play_5s pause_resume change_state_intensive"}
formats=${KELM_VALIDATE_FORMATS:-"h264 h265 av1 jpeg nv12 gray8"}
exception="EOS events that are part of the same pipeline 'operation' should have the same seqnum"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
for scenario in $scenarios; do
  for format in $formats; do
    description="kelmsrc ! $(pipeline "$format") ! fakesink sync=true"
    status=0
    timeout 120 gst-validate-1.0 --set-scenario "$scenario" $description >"$log" 2>&1 ||
      status=$?
    issues=$(grep -E '^ *issue : ' "$log" | sed 's/^ *issue : //' | grep -vF "$exception" || true)
    if [ "$status" -ne 0 ] || [ -n "$issues" ] || ! grep -q "Test PASSED" "$log"; then
      echo "validate: $scenario $format: FAILED (exit $status)"
      grep -E -A3 '^ *issue : |ERROR|critical' "$log" | head -n 40
      failed=1
    else
      echo "validate: $scenario $format: passed"
    fi
  done
done
[ "$failed" -eq 0 ] && echo "validate: no issues"
exit "$failed"
