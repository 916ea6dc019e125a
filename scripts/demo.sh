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

BUILD_DIR="${KELM_BUILD_DIR:-build}"
OUT_DIR="${KELM_OUT_DIR:-out}"
SECONDS_TO_RECORD="${KELM_SECONDS:-10}"
WIDTH=1280
HEIGHT=720
FPS=30
FRAMES=$((SECONDS_TO_RECORD * FPS))
# Twice the recording's length plus start-up time.
LIMIT=$((SECONDS_TO_RECORD * 2 + 30))

fail() {
  echo "demo: $*" >&2
  exit 1
}

if [ "${KELM_SKIP_SETUP:-0}" != 1 ]; then
  ./scripts/setup.sh || fail "setting up the machine failed"
fi

if [ -d "$BUILD_DIR" ]; then
  meson setup "$BUILD_DIR" --reconfigure >/dev/null || fail "meson setup $BUILD_DIR failed"
else
  meson setup "$BUILD_DIR" >/dev/null || fail "meson setup $BUILD_DIR failed"
fi
meson compile -C "$BUILD_DIR" || fail "the build failed"

# The plug-in and the simulated camera from this build, and a registry of
# the demo's own, so that no stale registry of the user's shadows them.
BUILD_ABS="$(cd "$BUILD_DIR" && pwd)"
export GST_PLUGIN_PATH="$BUILD_ABS/src"
export GST_REGISTRY="$BUILD_ABS/gst-registry-demo.bin"
export LD_LIBRARY_PATH="$BUILD_ABS/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mkdir -p "$OUT_DIR"
MP4="$OUT_DIR/kelm.mp4"
JPEG="$OUT_DIR/snapshot.jpg"
rm -f "$MP4" "$JPEG"

gst-inspect-1.0 kelmsrc >/dev/null 2>&1 ||
  fail "GStreamer does not find kelmsrc in $GST_PLUGIN_PATH"

# Runs gst-launch-1.0 with -e (an interrupt still ends the file properly)
# under the time limit.  num-buffers makes the source send EOS itself, so a
# good run ends with EOS and exit code 0.
launch() {
  status=0
  timeout "$LIMIT" gst-launch-1.0 -e -q "$@" || status=$?
  case $status in
    0) ;;
    124) fail "the pipeline did not finish within $LIMIT s" ;;
    *) fail "gst-launch-1.0 failed with exit code $status" ;;
  esac
}

echo "Recording $SECONDS_TO_RECORD s of H.264 (${WIDTH}x$HEIGHT, $FPS fps) into $MP4 ..."
launch kelmsrc num-buffers="$FRAMES" \
  ! "video/x-h264,stream-format=avc,alignment=au,width=$WIDTH,height=$HEIGHT,framerate=$FPS/1" \
  ! h264parse ! mp4mux ! filesink location="$MP4"
[ -s "$MP4" ] || fail "$MP4 is missing or empty"

echo "Taking a JPEG snapshot into $JPEG ..."
launch kelmsrc jpeg-snapshot=true \
  ! "image/jpeg,width=$WIDTH,height=$HEIGHT" ! filesink location="$JPEG"
[ -s "$JPEG" ] || fail "$JPEG is missing or empty"

# ffprobe's view of the first video stream: key=value lines.
probe() {
  timeout 60 ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames \
    -show_entries format=duration -of default=noprint_wrappers=1 "$1" ||
    fail "ffprobe could not read $1"
}
value() { printf '%s\n' "$1" | sed -n "s/^$2=//p" | head -n 1; }

echo "What ffprobe says of $MP4:"
report="$(probe "$MP4")"
printf '%s\n' "$report"
[ "$(value "$report" codec_name)" = h264 ] || fail "$MP4 does not hold H.264"
[ "$(value "$report" width)x$(value "$report" height)" = "${WIDTH}x$HEIGHT" ] ||
  fail "$MP4 is not ${WIDTH}x$HEIGHT"
[ "$(value "$report" r_frame_rate)" = "$FPS/1" ] || fail "$MP4 is not at $FPS fps"
[ "$(value "$report" nb_read_frames)" = "$FRAMES" ] || fail "$MP4 does not hold $FRAMES frames"

echo "What ffprobe says of $JPEG:"
report="$(probe "$JPEG")"
printf '%s\n' "$report" | grep -E '^(codec_name|profile|width|height)='
[ "$(value "$report" codec_name)" = mjpeg ] || fail "$JPEG is not a JPEG picture"
[ "$(value "$report" width)x$(value "$report" height)" = "${WIDTH}x$HEIGHT" ] ||
  fail "$JPEG is not ${WIDTH}x$HEIGHT"
echo "demo: done ($MP4, $JPEG)"
