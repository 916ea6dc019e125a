#!/bin/sh
# The main job: sets up the machine, builds, and records about 10 seconds of
# H.264 from kelmsrc (avc, through h264parse and mp4mux) into out/kelm.mp4,
# writes a JPEG snapshot to out/snapshot.jpg, and prints what ffprobe says
# of both.  The camera is the simulated one of the build tree.
#
# Environment (all optional):
#   KELM_BUILD_DIR   build directory (default: build)
#   KELM_OUT_DIR     where the files go (default: out)
#   KELM_SECONDS     length of the recording in seconds (default: 10)
#   KELM_SKIP_SETUP  set to 1 to skip scripts/setup.sh
# Exits non-zero, saying why, when any step fails; every pipeline runs
# under a time limit, so a stalled pipeline fails instead of hanging.
set -eu
cd "$(dirname "$0")/.."

# ---- Shared with scripts/examples.sh, which sources this file with
# KELM_DEMO_FUNCTIONS_ONLY=1 to get the functions below and nothing else.

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# Sets up the machine (unless KELM_SKIP_SETUP=1), builds in KELM_BUILD_DIR
# and points GStreamer at the plug-in and the simulated camera of that build,
# with a registry of its own so that no stale registry of the user's shadows
# them.
prepare_build() {
  build_dir="${KELM_BUILD_DIR:-build}"
  if [ "${KELM_SKIP_SETUP:-0}" != 1 ]; then
    ./scripts/setup.sh || fail "setting up the machine failed"
  fi
  if [ -d "$build_dir" ]; then
    meson setup "$build_dir" --reconfigure >/dev/null || fail "meson setup $build_dir failed"
  else
    meson setup "$build_dir" >/dev/null || fail "meson setup $build_dir failed"
  fi
  meson compile -C "$build_dir" >/dev/null || fail "the build failed (meson compile -C $build_dir)"
  build_abs="$(cd "$build_dir" && pwd)"
  export GST_PLUGIN_PATH="$build_abs/src"
  export GST_REGISTRY="$build_abs/gst-registry-demo.bin"
  export LD_LIBRARY_PATH="$build_abs/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  gst-inspect-1.0 kelmsrc >/dev/null 2>&1 ||
    fail "GStreamer does not find kelmsrc in $GST_PLUGIN_PATH"
}

# Runs gst-launch-1.0 with -e (an interrupt still ends the file properly)
# under a time limit of LIMIT seconds.  num-buffers makes the source send
# EOS itself, so a good run ends with EOS and exit code 0.
launch() {
  status=0
  timeout "${LIMIT:-60}" gst-launch-1.0 -e -q "$@" || status=$?
  case $status in
    0) ;;
    124) fail "the pipeline did not finish within ${LIMIT:-60} s: $*" ;;
    *) fail "gst-launch-1.0 failed with exit code $status: $*" ;;
  esac
}

# ffprobe's view of the first video stream of a file: key=value lines.
probe() {
  timeout 60 ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames \
    -show_entries format=duration -of default=noprint_wrappers=1 "$1" ||
    fail "ffprobe could not read $1"
}
value() { printf '%s\n' "$1" | sed -n "s/^$2=//p" | head -n 1; }

# check FILE CODEC WIDTH HEIGHT [FRAMES]: ffprobe must read the file so.
check() {
  [ -s "$1" ] || fail "$1 is missing or empty"
  report="$(probe "$1")" || exit 1
  [ "$(value "$report" codec_name)" = "$2" ] || fail "$1: codec is not $2: $report"
  [ "$(value "$report" width)x$(value "$report" height)" = "$3x$4" ] ||
    fail "$1: size is not $3x$4: $report"
  if [ $# -ge 5 ]; then
    [ "$(value "$report" nb_read_frames)" = "$5" ] || fail "$1: not $5 frames: $report"
  fi
}

if [ "${KELM_DEMO_FUNCTIONS_ONLY:-0}" = 1 ]; then
  return 0
fi

# ---- The demo

SECONDS_TO_RECORD="${KELM_SECONDS:-10}"
WIDTH=1280
HEIGHT=720
FPS=30
FRAMES=$((SECONDS_TO_RECORD * FPS))
# Twice the recording's length plus start-up time.
LIMIT=$((SECONDS_TO_RECORD * 2 + 30))

prepare_build
OUT_DIR="${KELM_OUT_DIR:-out}"
mkdir -p "$OUT_DIR"
MP4="$OUT_DIR/kelm.mp4"
JPEG="$OUT_DIR/snapshot.jpg"
rm -f "$MP4" "$JPEG"

echo "Recording $SECONDS_TO_RECORD s of H.264 (${WIDTH}x$HEIGHT, $FPS fps) into $MP4 ..."
launch kelmsrc num-buffers="$FRAMES" \
  ! "video/x-h264,stream-format=avc,alignment=au,width=$WIDTH,height=$HEIGHT,framerate=$FPS/1" \
  ! h264parse ! mp4mux ! filesink location="$MP4"

echo "Taking a JPEG snapshot into $JPEG ..."
launch kelmsrc jpeg-snapshot=true \
  ! "image/jpeg,width=$WIDTH,height=$HEIGHT" ! filesink location="$JPEG"

echo "What ffprobe says of $MP4:"
probe "$MP4"
check "$MP4" h264 "$WIDTH" "$HEIGHT" "$FRAMES"
[ "$(value "$(probe "$MP4")" r_frame_rate)" = "$FPS/1" ] || fail "$MP4 is not at $FPS fps"

echo "What ffprobe says of $JPEG:"
probe "$JPEG" | grep -E '^(codec_name|profile|width|height)='
check "$JPEG" mjpeg "$WIDTH" "$HEIGHT" 1
echo "demo: done ($MP4, $JPEG)"
