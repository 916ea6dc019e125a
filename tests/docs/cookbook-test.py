#!/usr/bin/python3
"""Runs every pipeline and program of docs/cookbook.md against the simulated
camera, as written, and judges what each writes with ffprobe.

Shell blocks run line by line (continuations joined) in a temporary
directory; each kelmsrc without "num-buffers" or "jpeg-snapshot" gets
num-buffers=60 so that the pipeline ends, and each GStreamer tool runs
under a watchdog.  Python blocks run as they stand, the RTSP server on a
free port with ffprobe as its client.

Usage: cookbook-test.py COOKBOOK.md
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

WATCHDOG = 60  # seconds per command


def blocks(text):
    """(language, body) of every fenced block."""
    return re.findall(r"^```(\w+)\n(.*?)^```", text, re.M | re.S)


def shell_lines(body):
    return [line.strip() for line in body.replace("\\\n", " ").splitlines() if line.strip()]


def bounded(line):
    """The line with every kelmsrc bounded and the tools under a watchdog."""
    def bound(match):
        element = match.group(0)
        if "num-buffers" in element or "jpeg-snapshot" in element:
            return element
        return element.rstrip() + " num-buffers=60 "
    line = re.sub(r"\bkelmsrc\b[^!]*", bound, line)
    return re.sub(r"\b(gst-launch-1\.0|gst-device-monitor-1\.0)\b",
                  rf"timeout {WATCHDOG} \1", line)


def run(command, cwd, shell=False):
    result = subprocess.run(command, cwd=cwd, shell=shell, capture_output=True, text=True,
                            timeout=WATCHDOG + 10)
    if result.returncode != 0:
        raise AssertionError(f"{command!r} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def frames(path, cwd):
    """Frames ffprobe decodes in a file or playlist."""
    out = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path], cwd)
    return int(out.split()[0]) if out.split() else 0


def check_outputs(cwd, before):
    """Every file the block wrote holds pictures."""
    written = sorted(set(os.listdir(cwd)) - before)
    for name in written:
        path = os.path.join(cwd, name)
        if os.path.isdir(path):
            assert os.listdir(path), f"{name}: empty directory"
        elif name.endswith((".mp4", ".mkv", ".m3u8", ".jpg")):
            assert frames(name, cwd) > 0, f"{name}: no frame"
        elif name.endswith(".svg"):
            assert "<svg" in open(path).read(), f"{name}: not a picture"
    return written


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rtsp_server(body, cwd):
    port = free_port()
    script = os.path.join(cwd, "rtsp-server.py")
    with open(script, "w") as f:
        f.write(body.replace('service="8554"', f'service="{port}"'))
    server = subprocess.Popen([sys.executable, script], cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert server.poll() is None, server.stdout.read()
                assert time.monotonic() < deadline, "the server does not listen"
                time.sleep(0.1)
        out = run(["timeout", str(WATCHDOG), "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                   "-read_intervals", "%+2", "-count_frames", "-show_entries",
                   "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                   f"rtsp://127.0.0.1:{port}/camera"], cwd)
        codec, width, height, count = out.split()[0].split(",")
        assert (codec, width, height) == ("h264", "1280", "720"), out
        assert int(count) > 0, out
    finally:
        server.terminate()
        server.wait(timeout=10)


def main():
    text = open(sys.argv[1]).read()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kelm-cookbook-") as cwd:
        for number, (language, body) in enumerate(blocks(text), 1):
            before = set(os.listdir(cwd))
            try:
                if language == "sh":
                    for line in shell_lines(body):
                        out = run(bounded(line), cwd, shell=True)
                        if "gst-device-monitor-1.0" in line:
                            assert "gst-launch-1.0 kelmsrc" in out, out
                elif language == "python" and "RTSPServer" in body:
                    rtsp_server(body, cwd)
                elif language == "python":
                    run([sys.executable, "-c", body], cwd)
                else:
                    continue
                written = check_outputs(cwd, before)
                print(f"block {number} ({language}): ok {' '.join(written)}")
            except (AssertionError, subprocess.TimeoutExpired) as error:
                failures += 1
                print(f"block {number} ({language}): FAILED\n{body}\n{error}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
