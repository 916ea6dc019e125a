#!/bin/sh
# Installs, with apt-get, the Debian packages that building, testing and
# running the demo need. Does nothing when they are all present.
set -eu

PACKAGES="
  build-essential pkg-config meson ninja-build git
  libglib2.0-dev libjson-glib-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libgstrtspserver-1.0-dev gir1.2-gst-rtsp-server-1.0 python3-gi
  libturbojpeg0-dev libx264-dev libx265-dev libaom-dev libsvtav1enc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  ffmpeg dav1d graphviz valgrind clang libclang-rt-14-dev
  gstreamer1.0-rtsp glib-networking openssl gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
  libsoup-3.0-dev gstreamer1.0-nice chromium janus
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
