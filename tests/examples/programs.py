"""Helpers of the example programs' tests: running a program with the
plug-in of the build tree, reading what it prints, stopping it; clients in
this process (rtspsrc ! depayloader ! parser ! decoder) and in others
(ffmpeg, ffprobe).  Every wait is bounded."""
import os
import sys
import queue
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

WAIT = 20  # seconds, the bound of every single wait

BUILD_ROOT = os.environ["KELM_TEST_BUILD_ROOT"]
SOURCE_ROOT = os.environ["KELM_TEST_SOURCE_ROOT"]
SANITIZED = "ASAN_OPTIONS" in os.environ
# Parallel runs of one script (other test classes) keep their files apart.
TEST_NAME = "-".join([os.path.splitext(os.path.basename(sys.argv[0]))[0]] + sys.argv[2:])


def program_env(leak_check=True, **extra):
    """Environment of a program under test: the plug-in of the build tree,
    a registry of this test's own."""
    env = dict(os.environ)
    env["GST_PLUGIN_PATH"] = os.path.join(BUILD_ROOT, "src")
    env["GST_REGISTRY"] = os.path.join(BUILD_ROOT, "tests", "examples",
                                       f"gst-registry-{TEST_NAME}.bin")
    if SANITIZED:
        # The registry's helper process cannot load a sanitized plug-in;
        # the sanitized program can.
        env["GST_REGISTRY_FORK"] = "no"
    env.pop("KELM_RTSP_USER", None)
    env.pop("KELM_RTSP_PASSWORD", None)
    if SANITIZED and not leak_check:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    env.update(extra)
    return env


def client_env():
    """Environment of the clients: Debian's plug-ins only."""
    env = dict(os.environ)
    env.pop("GST_PLUGIN_PATH", None)
    env["GST_REGISTRY"] = os.path.join(BUILD_ROOT, "tests", "examples",
                                       f"gst-registry-{TEST_NAME}-clients.bin")
    return env


# This process is a client too: its GStreamer must not see the plug-in
# (a sanitized one cannot be loaded here).
_client_env = client_env()
os.environ.clear()
os.environ.update(_client_env)

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)


class Program:
    """A program under test, its output read line by line as it comes."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL):
        self.args = [str(a) for a in args]
        self.proc = subprocess.Popen(self.args, env=env or program_env(), stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stdout = []
        self.stderr = []
        self.stdout_times = []  # time.monotonic() each stdout line was read
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout, True)),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr, False)),
        ]
        for reader in self._readers:
            reader.daemon = True
            reader.start()

    def _read(self, stream, store, forward):
        for line in stream:
            store.append(line)
            if forward:
                self.stdout_times.append(time.monotonic())
                self.lines.put(line)
        if forward:
            self.lines.put(None)

    def output(self):
        return f"{' '.join(self.args)}\nstdout:\n{''.join(self.stdout)}stderr:\n{''.join(self.stderr)}"

    def expect(self, pattern, timeout=WAIT):
        """The match of the first line printed from now on that matches."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s\n"
                                     + self.output()) from None
            if line is None:
                self.proc.wait(timeout=WAIT)
                raise AssertionError(f"exited ({self.proc.returncode}) before printing"
                                     f" {pattern!r}\n" + self.output())
            match = re.search(pattern, line)
            if match:
                return match

    def printed_at(self, pattern, timeout=WAIT):
        """When the first line that matches was read (see printed())."""
        match = self.printed(pattern, timeout)
        return self.stdout_times[self.stdout.index(match.string)]

    def printed(self, pattern, timeout=WAIT):
        """The match of the first line printed so far, or from now on
        within the time-out, that matches (lines already expect()ed count)."""
        deadline = time.monotonic() + timeout
        while True:
            for line in list(self.stdout):
                match = re.search(pattern, line)
                if match:
                    return match
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no line matching {pattern!r}\n" + self.output())
            time.sleep(0.02)

    def finish(self, timeout=WAIT):
        """Waits for the exit; the exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"did not exit within {timeout} s\n" + self.output()) from None
        for reader in self._readers:
            reader.join(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and waits for the exit; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()


class ProgramTest(unittest.TestCase):
    """Programs started with start() are stopped (killed on failure) at the
    end of the test; self.tmp is a directory of the test's own."""

    def setUp(self):
        self._programs = []
        self._tmp = tempfile.TemporaryDirectory(prefix=f"kelm-{TEST_NAME}-")
        self.tmp = self._tmp.name

    def tearDown(self):
        for program in self._programs:
            program.kill()
        self._tmp.cleanup()

    def start(self, args, **kwargs):
        program = Program(args, **kwargs)
        self._programs.append(program)
        return program

    def assertClean(self, program, status, expected=0):
        """The exit status is `expected` and the sanitizers reported nothing."""
        text = program.output()
        self.assertEqual(status, expected, text)
        self.assertNotIn("ERROR: AddressSanitizer", text)
        self.assertNotIn("ERROR: LeakSanitizer", text)
        self.assertNotIn("runtime error:", text)


def ffprobe(path, *entries):
    """ffprobe's answers on the first video stream and the format, as a dict."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=duration",
         "-of", "default=noprint_wrappers=1", path],
        capture_output=True, text=True, timeout=WAIT, env=client_env())
    if out.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {out.stderr}")
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


DECODERS = {"h264": ("rtph264depay", "h264parse", "avdec_h264"),
            "h265": ("rtph265depay", "h265parse", "avdec_h265")}


class RtspClient:
    """rtspsrc ! depayloader ! parser ! decoder ! fakesink in this process,
    counting the decoded pictures and their size."""

    def __init__(self, url, codec, **rtspsrc_properties):
        depay, parse, decode = DECODERS[codec]
        self.pipeline = Gst.parse_launch(
            f"rtspsrc name=src ! {depay} ! {parse} ! {decode} ! fakesink name=sink sync=false")
        src = self.pipeline.get_by_name("src")
        src.set_property("location", url)
        src.set_property("latency", 100)
        for name, value in rtspsrc_properties.items():
            src.set_property(name.replace("_", "-"), value)
        self.frames = 0
        self.size = None
        self._lock = threading.Condition()
        self.pipeline.get_by_name("sink").get_static_pad("sink").add_probe(
            Gst.PadProbeType.BUFFER, self._on_buffer)

    def _on_buffer(self, pad, _info):
        caps = pad.get_current_caps()
        with self._lock:
            s = caps.get_structure(0)
            self.size = (s.get_int("width")[1], s.get_int("height")[1])
            self.frames += 1
            self._lock.notify_all()
        return Gst.PadProbeReturn.OK

    def start(self):
        self.pipeline.set_state(Gst.State.PLAYING)
        return self

    def wait_frames(self, count, timeout=WAIT):
        """True once `count` pictures were decoded, False on an error or
        after the time-out."""
        deadline = time.monotonic() + timeout
        bus = self.pipeline.get_bus()
        while True:
            with self._lock:
                if self.frames >= count:
                    return True
                self._lock.wait(0.05)
            message = bus.pop_filtered(Gst.MessageType.ERROR | Gst.MessageType.EOS)
            if message is not None:
                self.error = message.parse_error()[0].message if \
                    message.type == Gst.MessageType.ERROR else "end of stream"
                return False
            if time.monotonic() > deadline:
                self.error = "time-out"
                return False

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)
        # set_state(NULL) on a live rtspsrc returns at once; wait for it.
        self.pipeline.get_state(WAIT * Gst.SECOND)


def ffmpeg_decode(url, frames, timeout=WAIT, **options):
    """Starts ffmpeg decoding `frames` pictures from url over TCP."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp"]
    for name, value in options.items():
        args += [f"-{name}", str(value)]
    args += ["-i", url, "-frames:v", str(frames), "-f", "framecrc", "-"]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=client_env())


def ffmpeg_result(proc, timeout=WAIT):
    """(exit status, pictures decoded, "WxH", stderr) of an ffmpeg_decode."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        err += "\n(killed after the time-out)"
    frames = sum(1 for line in out.splitlines() if line and not line.startswith("#"))
    size = re.search(r"^#dimensions 0: (\d+x\d+)", out, re.M)
    return proc.returncode, frames, size.group(1) if size else None, err


def main():
    """Runs the tests of the calling script; its first argument is the
    program under test (kept in PROGRAM)."""
    unittest.main(argv=sys.argv[1:2] and sys.argv[:1] + sys.argv[2:], verbosity=2)


PROGRAM = sys.argv[1] if len(sys.argv) > 1 else None

if SANITIZED and PROGRAM and not PROGRAM.endswith(".py"):
    # Scanning plug-ins makes them register types and quarks that live as
    # long as the process: build the registry once, in a run whose leaks are
    # not checked (a bad --channel stops the program right after GStreamer
    # started), so that the runs under test only read it.
    subprocess.run([PROGRAM, "--channel", "-1"], capture_output=True, timeout=WAIT * 3,
                   env=program_env(leak_check=False))
