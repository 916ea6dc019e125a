#!/bin/sh
# Builds and installs the project the way a user does, each time in a
# temporary directory, and uses the results with nothing but GStreamer's own
# variables set:
#  1. a plain `meson setup` on a machine without GoogleTest and Google
#     Benchmark (removed from overlays in a mount namespace of its own;
#     where that is not allowed, -Dtests=disabled -Dbench=disabled instead)
#     builds the simulated camera and the plug-in, which install into a
#     prefix; the
#     plug-in loads from there with only GST_PLUGIN_PATH set (a registry of
#     its own), streams, and the device monitor lists the camera; the
#     pkg-config files and the headers are there;
#  2. -Dsimulated-camera=disabled builds the plug-in alone against those
#     installed libraries, found through pkg-config, into a second prefix
#     that holds no platform library and no control header; that plug-in
#     loads and streams too.
# Usage: install-test.sh SOURCE_ROOT
set -eu

src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=4

# Nothing from the test environment: a user's shell.
unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 GST_REGISTRY LD_LIBRARY_PATH KELM_SIM_SCENARIO \
  KELM_SIM_TRACE PKG_CONFIG_PATH MESON_TEST_ITERATION 2>/dev/null || true

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {
  log=$work/last.log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$*"
  fi
}
# Runs a GStreamer tool against one plug-in directory, with a registry of
# its own and a watchdog.
gst() {
  plugindir=$1
  shift
  GST_PLUGIN_PATH=$plugindir GST_REGISTRY=$work/registry-$(basename "$(dirname "$(dirname "$plugindir")")").bin \
    timeout 60 "$@"
}

options=""
if grep -q "option('examples'" "$src/meson_options.txt"; then options="-Dexamples=disabled"; fi

# Runs a command with GoogleTest and Google Benchmark gone: in a mount
# namespace of its own, their headers, sources, libraries, pkg-config and
# CMake files are removed from overlays of the system's directories.
cat >"$work/without-gtest.sh" <<'HIDE'
#!/bin/sh
set -e
layers=$(mktemp -d)
mount -t tmpfs tmpfs "$layers"
hide() {
  dir=$1
  shift
  [ -d "$dir" ] || return 0
  name=$(echo "$dir" | tr / _)
  mkdir -p "$layers/$name.upper" "$layers/$name.work"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$layers/$name.upper,workdir=$layers/$name.work" "$dir"
  for pattern in "$@"; do
    # shellcheck disable=SC2086
    rm -rf "$dir"/$pattern
  done
}
# /usr/lib before the directories inside it, whose overlays it would cover.
for libdir in /usr/lib /usr/lib/*-linux-gnu; do
  hide "$libdir" 'libgtest*' 'libgmock*' 'libbenchmark*' 'pkgconfig/gtest*' 'pkgconfig/gmock*' \
    'pkgconfig/benchmark*' cmake/GTest cmake/benchmark
done
hide /usr/include gtest gmock benchmark
hide /usr/src googletest gtest
exec "$@"
HIDE
chmod +x "$work/without-gtest.sh"

prefix=$work/prefix
if unshare -m "$work/without-gtest.sh" true 2>/dev/null; then
  step "plain meson setup without GoogleTest and Google Benchmark, installed into a prefix"
  run unshare -m "$work/without-gtest.sh" sh -c "meson setup '$work/sim' '$src' \
    --prefix='$prefix' --buildtype=plain && meson compile -C '$work/sim' -j $jobs"
  grep -q "tests *: False" "$log" || fail "tests configured without GoogleTest"
else
  step "meson setup with tests and benchmarks disabled (no mount namespace here to hide GoogleTest), installed into a prefix"
  # shellcheck disable=SC2086
  run meson setup "$work/sim" "$src" --prefix="$prefix" --buildtype=plain \
    -Dtests=disabled -Dbench=disabled $options
  run meson compile -C "$work/sim" -j $jobs
fi
grep -q "simulated camera *: True" "$work/sim/meson-logs/meson-log.txt" || fail "no simulated camera"
run meson install -C "$work/sim" --no-rebuild

plugin=$(find "$prefix" -name libgstkelm.so)
[ -n "$plugin" ] || fail "no plug-in installed"
plugindir=$(dirname "$plugin")
libdir=$(dirname "$plugindir")
for f in "$libdir/libkelm.so.0" "$libdir/libvideotransformmatrix.so.0" \
  "$libdir/pkgconfig/libkelm.pc" "$libdir/pkgconfig/libvideotransformmatrix.pc" \
  "$prefix/include/kelm/kelm.h" "$prefix/include/kelm/video-transform-matrix.h" \
  "$prefix/include/kelm/kelm-sim.h" "$prefix/share/doc/libgstkelm/kelmsrc.md" \
  "$prefix/share/doc/libgstkelm/simulated-camera-scenarios.md"; do
  [ -e "$f" ] || fail "not installed: $f"
done
readelf -d "$plugin" | grep -q "R.*PATH.*\[$libdir\]" || fail "plug-in run path is not $libdir"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
run pkg-config --validate libkelm
run pkg-config --validate libvideotransformmatrix
pkg-config --cflags-only-I libkelm | grep -q -- "-I$prefix/include/kelm" || \
  fail "libkelm.pc: cflags $(pkg-config --cflags-only-I libkelm)"
pkg-config --libs libkelm | grep -q -- "-lkelm" || fail "libkelm.pc: libs"
pkg-config --libs libvideotransformmatrix | grep -q -- "-lvideotransformmatrix" || fail "libs"

step "the installed plug-in with only GST_PLUGIN_PATH"
run gst "$plugindir" gst-inspect-1.0 kelm
version=$(meson introspect --projectinfo "$work/sim" | sed 's/.*"version": "\([^"]*\)".*/\1/')
grep -q "Version  *$version\$" "$log" || fail "plug-in version is not the project's $version"
grep -q "kelmdeviceprovider" "$log" || fail "no device provider"
run gst "$plugindir" gst-inspect-1.0 -b
grep -q "libgstkelm" "$log" && fail "plug-in blacklisted"
run gst "$plugindir" gst-launch-1.0 -q kelmsrc num-buffers=5 ! \
  video/x-raw,format=NV12,width=320,height=240 ! fakesink
run gst "$plugindir" gst-device-monitor-1.0 Video/Source
grep -q "gst-launch-1.0 kelmsrc" "$log" || fail "device monitor: no kelmsrc device"

step "-Dsimulated-camera=disabled against the installed libraries"
prefix2=$work/prefix2
# shellcheck disable=SC2086
run meson setup "$work/platform" "$src" --prefix="$prefix2" --buildtype=plain \
  -Dsimulated-camera=disabled $options
grep -q "simulated camera *: False" "$log" || fail "platform build: simulated camera on"
grep -q "tests *: False" "$log" || fail "platform build: tests need the simulated camera"
run meson compile -C "$work/platform" -j $jobs
run meson install -C "$work/platform"
plugin2=$(find "$prefix2" -name libgstkelm.so)
[ -n "$plugin2" ] || fail "no plug-in installed"
if find "$prefix2" -name 'libkelm*' -o -name 'libvideotransformmatrix*' -o -name 'kelm-sim.h' \
  -o -name 'simulated-camera-*' -o -name '*.pc' | grep -q .; then
  fail "the platform build installed platform files: $(find "$prefix2" -type f)"
fi
readelf -d "$plugin2" | grep -q "NEEDED.*\[libkelm\.so\.0\]" || fail "not linked to libkelm.so.0"
readelf -d "$plugin2" | grep -q "R.*PATH.*\[$libdir\]" || fail "run path is not $libdir"
unset PKG_CONFIG_PATH
run gst "$(dirname "$plugin2")" gst-inspect-1.0 kelmsrc
run gst "$(dirname "$plugin2")" gst-launch-1.0 -q kelmsrc num-buffers=5 ! \
  image/jpeg,width=320,height=240 ! jpegdec ! fakesink
echo "install test passed"
