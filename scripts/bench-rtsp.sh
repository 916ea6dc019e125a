#!/bin/sh
# Join time and latency of kelm-rtsp-server beside a reference server: the
# README's one-line server with `videotestsrc is-live=true ! x264enc
# tune=zerolatency` in place of the camera, at the same size, rate and
# key-frame interval (x264's scene-cut detection off, so that it keeps to the
# interval as the camera does), one stream shared by all clients.
#
# Join time: PLAY sent to the first correct picture (decoded from a key
# frame) at a client that joins a running stream (rtspsrc ! rtph264depay !
# h264parse ! avdec_h264, jitter buffer latency 0, on loopback), JOINS joins
# at random moments, at key-frame intervals 30 and 300: median and max.
# Latency: capture to decoded picture at a loopback client over RTSP/TCP,
# the capture time read from the server's RTCP sender reports (its RTP time
# against the wall clock; server and client share the machine's clock),
# over SECONDS seconds: median, 90th percentile and max.
#
# Usage: scripts/bench-rtsp.sh [JOINS [SECONDS]]   (default 30 joins, 20 s)
# Takes about ten minutes; run it when the machine is otherwise idle.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

meson setup build-perf --buildtype=release -Dbench=enabled --reconfigure >/dev/null 2>&1 || \
  meson setup build-perf --buildtype=release -Dbench=enabled
meson compile -C build-perf examples/kelm-rtsp-server src/gstkelm

export LD_LIBRARY_PATH="$PWD/build-perf/src/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unset KELM_SIM_SCENARIO KELM_SIM_TRACE
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
KELM_BENCH_ROOT="$PWD" /usr/bin/python3 - "${1:-30}" "${2:-20}" <<'EOF'
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.environ["KELM_BENCH_ROOT"]
sys.path.insert(0, os.path.join(ROOT, "tests", "examples"))
from rtsp_wire import Viewer  # noqa: E402

import gi  # noqa: E402
gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import Gst, GstRtsp  # noqa: E402

JOINS, SECONDS = int(sys.argv[1]), float(sys.argv[2])
WIDTH, HEIGHT, FPS = 640, 480, 30
NTP_EPOCH = 2208988800  # seconds from 1900 to 1970

server_env = dict(os.environ, GST_PLUGIN_PATH=os.path.join(ROOT, "build-perf", "src"),
                  GST_REGISTRY=os.path.join(ROOT, "build-perf", "bench-rtsp-registry.bin"))
os.environ.pop("GST_PLUGIN_PATH", None)
os.environ["GST_REGISTRY"] = os.path.join(ROOT, "build-perf", "bench-rtsp-clients.bin")
Gst.init(None)

# The README's server; its sender reports, as kelm-rtsp-server's, give the
# wall clock at the pictures' capture time.
REFERENCE = """
import sys, gi
gi.require_version("Gst", "1.0"); gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
class Media(GstRtspServer.RTSPMedia):
    def do_setup_rtpbin(self, rtpbin):
        rtpbin.set_property("rtcp-sync-send-time", False)
        return True
s = GstRtspServer.RTSPServer(); s.set_address("127.0.0.1"); s.set_service(sys.argv[1])
f = GstRtspServer.RTSPMediaFactory(); f.set_launch(sys.argv[2]); f.set_shared(True)
f.set_media_gtype(Media)
s.get_mount_points().add_factory("/cam", f); s.attach(None)
print("serving", flush=True); GLib.MainLoop().run()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(name, interval):
    if name == "kelm":
        p = subprocess.Popen(
            [os.path.join(ROOT, "build-perf", "examples", "kelm-rtsp-server"), "--port", "0",
             "--width", str(WIDTH), "--height", str(HEIGHT), "--framerate", str(FPS),
             "--keyframe-interval", str(interval)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=server_env)
        url = re.search(r"^serving (\S+):", p.stdout.readline()).group(1)
    else:
        port = free_port()
        launch = (f"( videotestsrc is-live=true ! video/x-raw,width={WIDTH},height={HEIGHT},"
                  f"framerate={FPS}/1 ! x264enc tune=zerolatency key-int-max={interval} "
                  "option-string=scenecut=0 ! "
                  "rtph264pay name=pay0 pt=96 )")
        p = subprocess.Popen(["/usr/bin/python3", "-c", REFERENCE, str(port), launch],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        p.stdout.readline()
        url = f"rtsp://127.0.0.1:{port}/cam"
    # Drain what the server prints, so that it never waits on a full pipe.
    threading.Thread(target=p.stdout.read, daemon=True).start()
    return p, url


def join_time(url):
    """Seconds from PLAY sent to the first picture decoded from a key frame."""
    pipeline = Gst.parse_launch(
        "rtspsrc name=src latency=0 protocols=tcp ! rtph264depay ! h264parse name=parse ! "
        "avdec_h264 name=dec ! fakesink sync=false")
    src = pipeline.get_by_name("src")
    src.set_property("location", url)
    t = {}
    done = threading.Event()

    def before_send(_src, message):
        ok, method, _uri, _version = message.parse_request()
        if method == GstRtsp.RTSPMethod.PLAY:
            t.setdefault("play", time.monotonic())
        return True

    def on_parsed(_pad, info):
        b = info.get_buffer()
        if "key" not in t and not b.has_flags(Gst.BufferFlags.DELTA_UNIT):
            t["key"] = b.pts
        return Gst.PadProbeReturn.OK

    def on_decoded(_pad, info):
        if "key" in t and info.get_buffer().pts >= t["key"] and "picture" not in t:
            t["picture"] = time.monotonic()
            done.set()
        return Gst.PadProbeReturn.OK
    src.connect("before-send", before_send)
    pipeline.get_by_name("parse").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER,
                                                                  on_parsed)
    pipeline.get_by_name("dec").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER,
                                                                on_decoded)
    pipeline.set_state(Gst.State.PLAYING)
    ok = done.wait(30)
    pipeline.set_state(Gst.State.NULL)
    pipeline.get_state(10 * Gst.SECOND)
    if not ok:
        raise RuntimeError("no picture within 30 s")
    return t["picture"] - t["play"]


def depacketize(payload, au):
    """Appends the NAL units of one H.264 RTP payload to `au`, start codes in front."""
    t = payload[0] & 0x1F
    if t == 24:
        i = 1
        while i + 2 < len(payload):
            n = int.from_bytes(payload[i:i + 2], "big")
            au += b"\0\0\0\1" + payload[i + 2:i + 2 + n]
            i += 2 + n
    elif t == 28:
        if payload[1] & 0x80:
            au += b"\0\0\0\1" + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
        au += payload[2:]
    else:
        au += b"\0\0\0\1" + payload


def latencies(url, seconds):
    """Capture to decoded picture, in seconds, of every picture in `seconds`
    once the first sender report has come."""
    decode = Gst.parse_launch(
        "appsrc name=src is-live=true format=time caps=video/x-h264,stream-format=byte-stream,"
        "alignment=au ! h264parse ! avdec_h264 ! appsink name=sink sync=false emit-signals=true")
    src, sink = decode.get_by_name("src"), decode.get_by_name("sink")
    captured = {}
    results = []

    def on_sample(appsink):
        sample = appsink.emit("pull-sample")
        now = time.time()
        capture = captured.pop(sample.get_buffer().pts, None)
        if capture is not None:
            results.append(now - capture)
        return Gst.FlowReturn.OK
    sink.connect("new-sample", on_sample)
    decode.set_state(Gst.State.PLAYING)
    v = Viewer(url)
    v.setup()
    v.play()
    report = None
    au, n = bytearray(), 0
    started = None
    give_up = time.monotonic() + seconds + 30
    try:
        while not started or time.monotonic() - started < seconds:
            if time.monotonic() > give_up:
                raise RuntimeError("no sender report")
            p = v.packet()
            if p.rtcp:
                report = p.sender_report() or report
                started = started or (report and time.monotonic())
                continue
            depacketize(p.payload, au)
            if not p.marker:
                continue
            if report:
                ntp, rtp = report
                delta = ((p.ts - rtp + 2**31) % 2**32 - 2**31) / 90000
                buffer = Gst.Buffer.new_wrapped(bytes(au))
                buffer.pts = n * Gst.SECOND // FPS
                captured[buffer.pts] = ntp - NTP_EPOCH + delta
                src.emit("push-buffer", buffer)
                n += 1
            au = bytearray()
    finally:
        v.close()
        time.sleep(0.2)
        decode.set_state(Gst.State.NULL)
    return results


def watch(url):
    """A viewer that keeps the shared stream running, in a process of its own
    so that reading its packets takes nothing from the joining client."""
    return subprocess.Popen([sys.executable, "-c", f"""
import sys
sys.path.insert(0, {os.path.join(ROOT, "tests", "examples")!r})
from rtsp_wire import Viewer
v = Viewer({url!r})
v.setup()
v.play()
try:
    while True:
        v.packet()
except OSError:
    pass
"""])


def ms(values):
    return " ".join(f"{v * 1000:.0f}" for v in values)


random.seed(1)
print(f"{WIDTH}x{HEIGHT} H.264 at {FPS} fps, loopback, one stream shared by all clients")
print(f"join: PLAY to first correct picture, {JOINS} joins (ms)")
print(f"{'server':<10} {'interval':>8} {'median':>7} {'max':>7}   all")
for interval in (30, 300):
    for name in ("kelm", "reference"):
        server, url = start(name, interval)
        watcher = watch(url)
        try:
            time.sleep(1)
            times = []
            for _ in range(JOINS):
                time.sleep(random.uniform(0.3, 1.3))
                times.append(join_time(url))
        finally:
            watcher.kill()
            watcher.wait()
            server.terminate()
            server.wait()
        print(f"{name:<10} {interval:>8} {statistics.median(times) * 1000:>7.0f} "
              f"{max(times) * 1000:>7.0f}   {ms(sorted(times))}")

print(f"latency: capture to decoded picture, {SECONDS:.0f} s (ms)")
print(f"{'server':<10} {'median':>7} {'p90':>7} {'max':>7} {'pictures':>9}")
for name in ("kelm", "reference"):
    server, url = start(name, 30)
    try:
        values = sorted(latencies(url, SECONDS))
    finally:
        server.terminate()
        server.wait()
    print(f"{name:<10} {statistics.median(values) * 1000:>7.1f} "
          f"{values[int(len(values) * 0.9)] * 1000:>7.1f} {values[-1] * 1000:>7.1f} {len(values):>9}")
EOF
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
