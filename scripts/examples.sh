#!/bin/sh
# Examples: one pipeline for each format kelmsrc delivers besides the demo's
# H.264 in MP4, each run for a few seconds and its file read back with
# ffprobe.  Run scripts/demo.sh first, or let this script build (it takes
# the same environment: KELM_BUILD_DIR, KELM_OUT_DIR, KELM_SKIP_SETUP).
# Files go to $KELM_OUT_DIR/examples (default out/examples).
#
# Things worth knowing when writing pipelines of your own:
#  - H.264 and H.265 come in avc / hvc1 form with the codec configuration
#    in the caps (codec_data), and without parameter sets in the stream.
#    For byte-stream output ask for avc / hvc1 and let the parser convert:
#      kelmsrc ! video/x-h264,stream-format=avc ! h264parse config-interval=-1
#              ! video/x-h264,stream-format=byte-stream ! ...
#    config-interval=-1 puts SPS and PPS (and VPS for H.265) in front of
#    every key frame.  Asking kelmsrc itself for stream-format=byte-stream
#    gives byte-stream caps that still carry codec_data: h264parse refuses
#    them (not-negotiated) and h265parse drops every frame.
#  - kelmsrc hands out the camera's own buffers without copying, and the
#    camera has only a few; before it would hand out the last free one it
#    copies that frame instead, so elements that hold buffers (filesink
#    collects 64 KiB before it writes, muxers keep a few frames) need no
#    "filesink buffer-mode=unbuffered".
#  - Steering a running stream: the "keyframe" action signal or an upstream
#    GstForceKeyUnit event asks for a key frame (H.264, H.265, AV1); the
#    custom upstream event "UpdateStreamSettings" (fields such as
#    "videomaxbitrate", in kbit/s) changes the encoder of a stream started
#    with is-shared-stream=false, which a frame-rate change by
#    renegotiation also needs.
set -eu
cd "$(dirname "$0")/.."
KELM_DEMO_FUNCTIONS_ONLY=1 . ./scripts/demo.sh

W=640
H=480
FRAMES=90            # 3 s at 30 fps
LIMIT=60
SIZE="width=$W,height=$H,framerate=30/1"
prepare_build
DIR="${KELM_OUT_DIR:-out}/examples"
mkdir -p "$DIR"
rm -f "$DIR"/*

# example TITLE FILE CODEC PIPELINE...: runs the pipeline and checks the file
# (H.264/H.265 byte-stream, MP4, Matroska, WebM) with ffprobe.
example() {
  title=$1 file=$2 codec=$3
  shift 3
  echo "== $title -> $file"
  echo "   gst-launch-1.0 -e $*"
  launch "$@"
  check "$file" "$codec" "$W" "$H" "$FRAMES"
}

# ---- H.265 (hvc1) into MP4 and Matroska
example "H.265 into MP4" "$DIR/h265.mp4" hevc \
  kelmsrc num-buffers=$FRAMES ! "video/x-h265,stream-format=hvc1,alignment=au,$SIZE" \
  ! h265parse ! mp4mux ! filesink location="$DIR/h265.mp4"
example "H.265 into Matroska" "$DIR/h265.mkv" hevc \
  kelmsrc num-buffers=$FRAMES ! "video/x-h265,stream-format=hvc1,alignment=au,$SIZE" \
  ! h265parse ! matroskamux ! filesink location="$DIR/h265.mkv"

# ---- Byte-stream: avc / hvc1 converted by the parser, headers in-band
example "H.264 byte-stream file" "$DIR/kelm.h264" h264 \
  kelmsrc num-buffers=$FRAMES ! "video/x-h264,stream-format=avc,alignment=au,$SIZE" \
  ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream \
  ! filesink location="$DIR/kelm.h264"
example "H.265 byte-stream file" "$DIR/kelm.h265" hevc \
  kelmsrc num-buffers=$FRAMES ! "video/x-h265,stream-format=hvc1,alignment=au,$SIZE" \
  ! h265parse config-interval=-1 ! video/x-h265,stream-format=byte-stream \
  ! filesink location="$DIR/kelm.h265"

# ---- AV1 into Matroska, WebM and MP4
example "AV1 into Matroska" "$DIR/av1.mkv" av1 \
  kelmsrc num-buffers=$FRAMES ! "video/x-av1,$SIZE" \
  ! av1parse ! matroskamux ! filesink location="$DIR/av1.mkv"
example "AV1 into WebM" "$DIR/av1.webm" av1 \
  kelmsrc num-buffers=$FRAMES ! "video/x-av1,$SIZE" \
  ! av1parse ! webmmux ! filesink location="$DIR/av1.webm"
example "AV1 into MP4" "$DIR/av1.mp4" av1 \
  kelmsrc num-buffers=$FRAMES ! "video/x-av1,$SIZE" \
  ! av1parse ! mp4mux ! filesink location="$DIR/av1.mp4"

# ---- JPEG: Motion JPEG in Matroska, or one file per frame
example "JPEG into Matroska (Motion JPEG)" "$DIR/mjpeg.mkv" mjpeg \
  kelmsrc num-buffers=$FRAMES ! "image/jpeg,$SIZE" \
  ! jpegparse ! matroskamux ! filesink location="$DIR/mjpeg.mkv"
echo "== JPEG frames -> $DIR/frame-NNN.jpg"
launch kelmsrc num-buffers=$FRAMES ! "image/jpeg,$SIZE" \
  ! multifilesink location="$DIR/frame-%03d.jpg"
check "$DIR/frame-000.jpg" mjpeg "$W" "$H" 1
check "$DIR/frame-$(printf %03d $((FRAMES - 1))).jpg" mjpeg "$W" "$H" 1

# ---- Raw video: NV12 as it comes, GRAY8 and NV12 into Matroska
echo "== NV12 raw frames -> $DIR/kelm.nv12"
launch kelmsrc num-buffers=$FRAMES ! "video/x-raw,format=NV12,$SIZE" \
  ! filesink location="$DIR/kelm.nv12"
[ "$(wc -c <"$DIR/kelm.nv12")" -eq $((FRAMES * W * H * 3 / 2)) ] ||
  fail "$DIR/kelm.nv12 does not hold $FRAMES NV12 pictures of ${W}x$H"
echo "   play it with: ffplay -f rawvideo -pixel_format nv12 -video_size ${W}x$H $DIR/kelm.nv12"
example "NV12 through videoconvert into Matroska" "$DIR/nv12.mkv" rawvideo \
  kelmsrc num-buffers=$FRAMES ! "video/x-raw,format=NV12,$SIZE" \
  ! videoconvert ! video/x-raw,format=I420 ! matroskamux ! filesink location="$DIR/nv12.mkv"
example "GRAY8 into Matroska" "$DIR/gray8.mkv" rawvideo \
  kelmsrc num-buffers=$FRAMES ! "video/x-raw,format=GRAY8,$SIZE" \
  ! matroskamux ! filesink location="$DIR/gray8.mkv"

echo "examples: all done, files in $DIR"
