#!/bin/sh
# The main job: sets up the machine, builds, and records about 10 seconds of
# H.264 from kelmsrc (avc, through h264parse and mp4mux) into out/kelm.mp4,
# writes a JPEG snapshot to out/snapshot.jpg, and prints what ffprobe says
# of the recording.  The camera is the simulated one of the build tree.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

meson setup build --reconfigure >/dev/null 2>&1 || meson setup build
meson compile -C build

export GST_PLUGIN_PATH="$(pwd)/build/src"
export LD_LIBRARY_PATH="$(pwd)/build/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mkdir -p out

gst-inspect-1.0 kelmsrc | head -n 20

echo "Recording 10 s of H.264 (1280x720, 30 fps) into out/kelm.mp4 ..."
gst-launch-1.0 -e -q kelmsrc num-buffers=300 \
  ! video/x-h264,stream-format=avc,alignment=au,width=1280,height=720,framerate=30/1 \
  ! h264parse ! mp4mux ! filesink location=out/kelm.mp4

echo "Taking a JPEG snapshot into out/snapshot.jpg ..."
gst-launch-1.0 -q kelmsrc jpeg-snapshot=true \
  ! image/jpeg,width=1280,height=720 ! filesink location=out/snapshot.jpg

echo "What ffprobe says of out/kelm.mp4:"
ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames \
  -of default=noprint_wrappers=1 out/kelm.mp4
ls -l out/snapshot.jpg
