#!/usr/bin/python3
"""Conformance run of kelmsrc's output, judged by outside decoders.

Every format x size x key-frame interval x scenario (plain, pause/resume,
caps change, key-frame requests, AV1 layers) runs live for at least
--frames frames.  Each run records, at the element's source pad, every
buffer's PTS, DTS, duration and flags, and writes the stream twice: as an
elementary stream (H.264/H.265 byte-stream, AV1 OBUs, concatenated JPEGs)
for the decoders, and in a container (MPEG-TS for H.264/H.265, Matroska
for AV1 and JPEG) for ffprobe; raw pictures are judged at the pad only.
Judged:

  errors    decode errors: `ffmpeg -v error` on the elementary stream and
            on the container, plus dav1d's for AV1
  back      PTS that do not increase, or DTS that go back, at the pad or
            in the container
  overlap   buffers whose PTS + duration passes the next one's PTS (pad)
  frames    pictures the decoder gave / buffers the element pushed
  drops     frames the camera reported lost (gaps; not a fault by itself)

Usage: scripts/conformance.sh [--quick] [--frames N] [--jobs N]
       [--only SUBSTRING] [--keep DIR]
--quick runs the part that fits CI on two cores: 640x480, the default
key-frame interval, every scenario, for H.264, AV1 and JPEG.
Exits 1 when any row has errors, backwards timestamps or overlaps, or
decoded fewer pictures than were pushed.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstVideo  # noqa: E402

SIZES = [(640, 480), (1280, 720), (1920, 1080)]
GOPS = [None, 10, 60]  # None: the element's default
SCENARIOS = ["plain", "pause", "caps", "keyreq", "layers"]

# format: (caps, parser for the container branch, container muxer, ext, es ext)
FORMATS = {
    "h264": ("video/x-h264,stream-format=byte-stream,alignment=au", "h264parse",
             "mpegtsmux", "ts", "h264"),
    "h265": ("video/x-h265,stream-format=byte-stream,alignment=au", "h265parse",
             "mpegtsmux", "ts", "h265"),
    "av1": ("video/x-av1,stream-format=obu-stream,alignment=tu", "av1parse",
            "matroskamux", "mkv", "obu"),
    "jpeg": ("image/jpeg", "jpegparse", "matroskamux", "mkv", "mjpeg"),
    # Raw pictures need no decoder, and no container of GStreamer 1.22 takes
    # NV12: judged at the pad only.
    "nv12": ("video/x-raw,format=NV12", None, None, None, None),
}
CODED = ("h264", "h265", "av1")


class Row:
    def __init__(self, fmt, size, gop, scenario):
        self.fmt, self.size, self.gop, self.scenario = fmt, size, gop, scenario
        self.pushed = 0
        self.decoded = None
        self.errors = 0
        self.back = 0
        self.overlap = 0
        self.drops = 0
        self.note = ""

    @property
    def name(self):
        gop = "default" if self.gop is None else str(self.gop)
        return f"{self.fmt}-{self.size[0]}x{self.size[1]}-gop{gop}-{self.scenario}"

    def ok(self):
        return (self.errors == 0 and self.back == 0 and self.overlap == 0 and not self.note
                and self.decoded is not None and self.decoded >= self.pushed > 0)


def rows(args):
    out = []
    for fmt in FORMATS:
        for size in SIZES:
            for gop in GOPS if fmt in CODED else [None]:
                for scenario in SCENARIOS:
                    if scenario == "layers" and fmt != "av1":
                        continue
                    if args.quick and (size != (640, 480) or gop is not None
                                       or fmt not in ("h264", "av1", "jpeg")):
                        continue
                    row = Row(fmt, size, gop, scenario)
                    if args.only and args.only not in row.name:
                        continue
                    out.append(row)
    return out


def other_size(size):
    return (1280, 720) if size != (1280, 720) else (640, 480)


def caps_string(fmt, size):
    return f"{FORMATS[fmt][0]},width={size[0]},height={size[1]},framerate=30/1"


def record(row, directory, frames):
    """Runs the pipeline live and records what leaves the source pad."""
    fmt = row.fmt
    caps, parser, mux, ext, es_ext = FORMATS[fmt]
    props = f"num-buffers={frames}"
    if row.gop is not None:
        props += f" keyframe-interval={row.gop}"
    if row.scenario == "layers":
        props += " layers=true"
    es = os.path.join(directory, f"{row.name}.{es_ext}") if es_ext else None
    container = os.path.join(directory, f"{row.name}.{ext}")
    # A caps change needs a container that takes one: MPEG-TS does for
    # H.264/H.265; Matroska does not, so those rows write no container.
    use_container = mux is not None and (row.scenario != "caps" or mux == "mpegtsmux")
    desc = (f"kelmsrc name=src {props} ! capsfilter name=filter caps=\"{caps_string(fmt, row.size)}\""
            " ! tee name=t")
    if es:
        desc += f" t. ! queue ! filesink location=\"{es}\""
    if use_container:
        branch = f" ! {parser}" if parser else ""
        if fmt in ("h264", "h265"):
            branch = f" ! {parser} config-interval=-1"
        desc += f" t. ! queue{branch} ! {mux} ! filesink location=\"{container}\""
    if not es and not use_container:
        desc += " t. ! queue ! fakesink"
    pipeline = Gst.parse_launch(desc)
    src = pipeline.get_by_name("src")
    capsfilter = pipeline.get_by_name("filter")
    seen = []  # (pts, dts, duration, discont)
    lock = threading.Lock()

    def on_buffer(_pad, info):
        b = info.get_buffer()
        with lock:
            seen.append((b.pts, b.dts, b.duration, b.has_flags(Gst.BufferFlags.DISCONT)))
        return Gst.PadProbeReturn.OK

    pad = src.get_static_pad("src")
    pad.add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    lost = 0
    done_actions = set()
    deadline = time.monotonic() + frames / 30.0 * 4 + 60
    result = None
    while time.monotonic() < deadline:
        msg = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR
                                     | Gst.MessageType.QOS)
        with lock:
            n = len(seen)
        if row.scenario == "pause" and n >= frames // 3 and "pause" not in done_actions:
            done_actions.add("pause")
            pipeline.set_state(Gst.State.PAUSED)
            time.sleep(1.0)
            pipeline.set_state(Gst.State.PLAYING)
        if row.scenario == "caps" and n >= frames // 2 and "caps" not in done_actions:
            done_actions.add("caps")
            capsfilter.set_property("caps", Gst.Caps.from_string(
                caps_string(fmt, other_size(row.size))))
        if row.scenario == "keyreq" and n >= 15 and n // 45 not in done_actions:
            done_actions.add(n // 45)
            event = GstVideo.video_event_new_upstream_force_key_unit(
                Gst.CLOCK_TIME_NONE, True, len(done_actions))
            pad.send_event(event)
        if msg is None:
            continue
        if msg.type == Gst.MessageType.QOS and msg.src == src:
            _fmt, processed, dropped = msg.parse_qos_stats()
            lost = max(lost, dropped) if dropped != GLib.MAXUINT64 else lost
            continue
        if msg.type == Gst.MessageType.ERROR:
            err, _dbg = msg.parse_error()
            result = f"error from {msg.src.get_name()}: {err.message}"
        break
    else:
        result = "did not end"
    pipeline.set_state(Gst.State.NULL)
    row.drops = lost
    if result:
        row.note = result
    return seen, es, container if use_container else None


def judge_timestamps(row, seen):
    row.pushed = len(seen)
    last_pts = last_dts = None
    last_end = None
    for pts, dts, duration, _discont in seen:
        if pts == Gst.CLOCK_TIME_NONE:
            row.back += 1
            continue
        if last_pts is not None and pts <= last_pts:
            row.back += 1
        if dts != Gst.CLOCK_TIME_NONE:
            if last_dts is not None and dts < last_dts:
                row.back += 1
            last_dts = dts
        if last_end is not None and last_end > pts:
            row.overlap += 1
        last_pts = pts
        last_end = pts + duration if duration != Gst.CLOCK_TIME_NONE else None


def run_tool(argv, timeout=600):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return -1, "", "timed out"


def error_lines(text):
    return [line for line in text.splitlines() if line.strip()]


def decoder_errors(text):
    """Error lines of a decode of an elementary stream, which carries no
    timestamps: ffmpeg's own made-up ones are not judged."""
    return [line for line in error_lines(text) if "non monotonically increasing dts" not in line]


def judge_files(row, es, container):
    fmt = row.fmt
    decoded = None
    if es and fmt in ("h264", "h265", "jpeg"):
        demux = {"h264": "h264", "h265": "hevc", "jpeg": "mjpeg"}[fmt]
        rc, _out, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-f", demux, "-i", es,
                                  "-f", "null", "-"])
        row.errors += len(decoder_errors(err)) + (rc != 0)
        rc, out, err = run_tool(["ffprobe", "-v", "error", "-f", demux, "-count_frames",
                                 "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_read_frames", "-of", "csv=p=0", es])
        row.errors += len(error_lines(err))
        try:
            decoded = int(out.strip().split(",")[0])
        except ValueError:
            decoded = 0
    if es and fmt == "av1":
        rc, out, err = run_tool(["dav1d", "--demuxer", "section5", "--alllayers", "0", "-i", es,
                                  "-o", "/dev/null"])
        text = (out + err).replace("\r", "\n")
        row.errors += len(re.findall(r"Error", text)) + (rc != 0)
        counts = re.findall(r"Decoded (\d+)/(\d+) frames", text)
        decoded = int(counts[-1][0]) if counts else 0
        rc, _out, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-f", "obu", "-i", es,
                                  "-f", "null", "-"])
        row.errors += len(decoder_errors(err)) + (rc != 0)
    if container:
        rc, _out, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-i", container,
                                  "-f", "null", "-"])
        row.errors += len(error_lines(err)) + (rc != 0)
        rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", "packet=pts,dts", "-of", "csv=p=0", container])
        row.errors += len(error_lines(err))
        last_pts = last_dts = None
        pts_list = []
        for line in out.splitlines():
            fields = line.split(",")
            if len(fields) < 2:
                continue
            pts, dts = fields[0], fields[1]
            if dts not in ("", "N/A"):
                if last_dts is not None and int(dts) < last_dts:
                    row.back += 1
                last_dts = int(dts)
            if pts not in ("", "N/A"):
                pts_list.append(int(pts))
        # Packets in decoding order; without B-frames their PTS increase too.
        for a, b in zip(pts_list, pts_list[1:]):
            if b <= a:
                row.back += 1
    if fmt == "nv12":
        decoded = row.pushed
    row.decoded = decoded


def run_row(row, directory, frames, keep):
    try:
        seen, es, container = record(row, directory, frames)
        judge_timestamps(row, seen)
        judge_files(row, es, container)
    except Exception as e:  # a broken row is reported, not fatal to the run
        row.note = f"{type(e).__name__}: {e}"
    if not keep:
        for path in os.listdir(directory):
            if path.startswith(row.name + "."):
                os.remove(os.path.join(directory, path))
    return row


def print_table(done, out=sys.stdout):
    print("| format | size | key-frame interval | scenario | pushed | decoded | errors | "
          "backwards | overlaps | camera drops | verdict |", file=out)
    print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---|", file=out)
    for r in done:
        gop = "default (30)" if r.gop is None else str(r.gop)
        if r.fmt not in CODED:
            gop = "-"
        verdict = "ok" if r.ok() else ("FAIL" + (f": {r.note}" if r.note else ""))
        decoded = "-" if r.decoded is None else str(r.decoded)
        print(f"| {r.fmt} | {r.size[0]}x{r.size[1]} | {gop} | {r.scenario} | {r.pushed} | "
              f"{decoded} | {r.errors} | {r.back} | {r.overlap} | {r.drops} | {verdict} |",
              file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--frames", type=int, default=900)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="")
    args = parser.parse_args()
    Gst.init(None)
    for tool in ("ffmpeg", "ffprobe", "dav1d"):
        if not shutil.which(tool):
            print(f"conformance: {tool} is missing (scripts/setup.sh installs it)", file=sys.stderr)
            return 2
    if not Gst.ElementFactory.find("kelmsrc"):
        print("conformance: GStreamer does not find kelmsrc", file=sys.stderr)
        return 2
    todo = rows(args)
    directory = args.keep or tempfile.mkdtemp(prefix="kelm-conformance-")
    os.makedirs(directory, exist_ok=True)
    started = time.monotonic()
    done = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(run_row, r, directory, args.frames, bool(args.keep)) for r in todo]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            done.append(r)
            print(f"conformance: {r.name}: {'ok' if r.ok() else 'FAIL ' + r.note}",
                  file=sys.stderr, flush=True)
    if not args.keep:
        shutil.rmtree(directory, ignore_errors=True)
    order = {r.name: i for i, r in enumerate(todo)}
    done.sort(key=lambda r: order[r.name])
    print_table(done)
    failed = sum(not r.ok() for r in done)
    print(f"\n{len(done)} runs of {args.frames} frames in {time.monotonic() - started:.0f} s; "
          f"{failed} failed")
    print(f"conformance: {len(done) - failed} of {len(done)} runs clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
