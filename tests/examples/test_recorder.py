#!/usr/bin/python3
"""kelm-recorder, judged by ffprobe: parts as long as asked at any key-frame
interval of the camera; every part readable after SIGINT, SIGTERM, SIGKILL
or a camera fault, and how much each loses; a stall told and recovered
from; the oldest parts deleted, a snapshot taken while recording; settings
the camera refuses and options the program refuses, neither leaving a
file.  Runs of one table go on at the same time."""
import glob
import os
import signal
import subprocess
import time

from programs import BUILD_ROOT, PROGRAM, SANITIZED, ProgramTest, ffprobe, main, program_env

FPS = 30
FRAME = 1 / FPS
MAX_PARTS = 3
PARTS = 5               # parts begun before the rolling recording is stopped
CAMERA_FAULTS = os.path.join(BUILD_ROOT, "tests", "examples", "libkelm-camera-faults.so")


def recorder_args(out, *extra):
    return [PROGRAM, "--dir", out, "--width", 320, "--height", 240, *extra]


def frames_of(path):
    """Frames ffprobe reads; 0 for a file that holds none yet (its header)."""
    frames = ffprobe(path)["nb_read_frames"]
    return int(frames) if frames.isdigit() else 0


def part_lines(recorder, word):
    return [line.split()[1] for line in recorder.stdout if line.startswith(word + " ")]


def fault_env(fault):
    """The camera's fault, after the settings check's stream and the
    recording's started."""
    extra = {"LD_PRELOAD": CAMERA_FAULTS, "KELM_TEST_CAMERA_FAULT": fault,
             "KELM_TEST_CAMERA_STREAMS": "2"}
    env = program_env(**extra)
    if SANITIZED:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


class Recorder(ProgramTest):
    ROWS = {
        "h264, snapshot by SIGUSR1, stopped by SIGINT": ("h264", "signal", signal.SIGINT),
        "h265, snapshot by key press, stopped by SIGTERM": ("h265", "key", signal.SIGTERM),
    }
    PART_SECONDS = 1

    def record(self, codec, snapshot_by, stop_by):
        out = os.path.join(self.tmp, codec)
        recorder = self.start(
            recorder_args(out, "--codec", codec, "--part-seconds", self.PART_SECONDS,
                          "--max-parts", MAX_PARTS, "--keyframe-interval", 90),
            stdin=subprocess.PIPE)
        # The snapshot falls inside a part that is kept.
        recorder.printed(rf"^part \S+-{PARTS - 2:05d}\.mp4$")
        if snapshot_by == "signal":
            recorder.proc.send_signal(signal.SIGUSR1)
        else:
            recorder.proc.stdin.write("s\n")
            recorder.proc.stdin.flush()
        recorder.printed(r"^snapshot ")
        recorder.printed(rf"^part \S+-{PARTS - 1:05d}\.mp4$")
        time.sleep(self.PART_SECONDS / 2)
        self.assertClean(recorder, recorder.stop(stop_by))
        recorder.proc.stdin.close()
        return recorder, out

    def test_rolling_parts(self):
        for name, (codec, snapshot_by, stop_by) in self.ROWS.items():
            with self.subTest(name):
                recorder, out = self.record(codec, snapshot_by, stop_by)
                log = recorder.output()
                begun = part_lines(recorder, "part")
                deleted = part_lines(recorder, "deleted")
                self.assertGreaterEqual(len(begun), PARTS, log)
                self.assertEqual(deleted, begun[:-MAX_PARTS], log)
                self.assertEqual(sorted(glob.glob(os.path.join(out, "*.mp4"))),
                                 begun[-MAX_PARTS:], log)
                self.assertEqual(recorder.stdout[-1], "stopped\n", log)

                expected_codec = {"h264": "h264", "h265": "hevc"}[codec]
                for path in begun[-MAX_PARTS:]:
                    info = ffprobe(path)
                    self.assertEqual((info["codec_name"], info["width"], info["height"]),
                                     (expected_codec, "320", "240"), path)
                    frames = int(info["nb_read_frames"])
                    self.assertGreater(frames, 0, path)
                    if path != begun[-1]:
                        self.assertLessEqual(abs(frames - self.PART_SECONDS * FPS), 1,
                                             f"{path}\n{log}")

                snapshot = part_lines(recorder, "snapshot")
                self.assertEqual(len(snapshot), 1, log)
                info = ffprobe(snapshot[0])
                self.assertEqual((info["codec_name"], info["width"], info["height"],
                                  info["nb_read_frames"]), ("mjpeg", "320", "240", "1"))

    def test_refused_by_the_camera(self):
        """Tried before the first part: an error, status 1, no part and no
        file."""
        refused = {
            "size": (["--width", 4000, "--height", 3000], "4000"),
            "channel": (["--channel", 99], "channel 99"),
        }
        for name, (args, message) in refused.items():
            with self.subTest(name):
                out = os.path.join(self.tmp, name)
                program = self.start(recorder_args(out, *args))
                self.assertClean(program, program.finish(), 1)
                self.assertIn("recording not started", "".join(program.stderr))
                self.assertIn(message, "".join(program.stderr))
                self.assertEqual(part_lines(program, "part"), [], program.output())
                self.assertEqual(os.listdir(out), [], program.output())

    def test_refused(self):
        refused = {
            "part length": (["--part-seconds", "0"], "--part-seconds must be at least 1"),
            "negative max parts": (["--max-parts", "-1"], "--max-parts must not be negative"),
            "directory": (["--dir", "/proc/kelm"], "cannot write into /proc/kelm"),
            "codec": (["--codec", "mjpeg"], "--codec must be"),
            "container": (["--container", "avi"], "--container must be mp4 or mkv"),
            "height": (["--height", "0"], "--height must lie between"),
            "unknown option": (["--seconds", "5"], "Unknown option"),
        }
        for name, (args, message) in refused.items():
            with self.subTest(name):
                program = self.start([PROGRAM, "--dir", self.tmp, *args])
                self.assertClean(program, program.finish(), 2)
                self.assertIn(message, "".join(program.stderr))
                self.assertEqual(program.stdout, [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_help(self):
        program = self.start([PROGRAM, "--help"])
        self.assertClean(program, program.finish())
        self.assertIn("--part-seconds", "".join(program.stdout))


class Parts(ProgramTest):
    """2 s parts from cameras whose own key frames come every 10, 30, 60 and
    300 frames, and in Matroska: every part but the last holds 60 frames,
    one more or less at most, and lasts 2 s within a frame (durations come
    from capture times)."""
    PART_SECONDS = 2
    FINISHED = 3
    ROWS = {
        "key frames every 10 frames": ("mp4", 10),
        "key frames every 30 frames": ("mp4", 30),
        "key frames every 60 frames": ("mp4", 60),
        "key frames every 300 frames": ("mp4", 300),
        "Matroska, key frames every 300 frames": ("mkv", 300),
    }

    def test_part_lengths(self):
        runs = {}
        for name, (container, interval) in self.ROWS.items():
            out = os.path.join(self.tmp, f"{container}-{interval}")
            runs[name] = (self.start(recorder_args(
                out, "--container", container, "--part-seconds", self.PART_SECONDS,
                "--keyframe-interval", interval)), container)
        for name, (recorder, container) in runs.items():
            with self.subTest(name):
                recorder.printed(rf"^part \S+-{self.FINISHED:05d}\.{container}$")
                self.assertClean(recorder, recorder.stop(signal.SIGINT))
                log = recorder.output()
                begun = part_lines(recorder, "part")
                self.assertEqual(part_lines(recorder, "finished"), begun, log)
                for path in begun[:-1]:
                    info = ffprobe(path)
                    frames = int(info["nb_read_frames"])
                    self.assertLessEqual(abs(frames - self.PART_SECONDS * FPS), 1,
                                         f"{path}: {frames} frames\n{log}")
                    self.assertLessEqual(abs(float(info["duration"]) - self.PART_SECONDS),
                                         FRAME + 0.002, f"{path}: {info}\n{log}")
                self.assertGreater(frames_of(begun[-1]), 0, log)


class Ends(ProgramTest):
    """However the recording ends, every part on disk is readable; what each
    end loses of the part being written, against the time it was written
    (measured from when the program printed the first part's name, which is
    no earlier than its first frame), is at most 0.5 s for a stop or a camera
    fault and 2 s for SIGKILL (splitmuxsink holds the GOP it gathers, a
    second, and MP4 writes a fragment every half second).  A camera fault finishes the
    part and exits 1; a stall is told, its end too, and the recording goes on
    with a status line."""
    PART_SECONDS = 3
    INTO_PART = 2.2  # s into the second part when the end comes
    ROWS = {
        # name: (signal or None, camera fault, exit status, loss bound, container)
        "SIGINT": (signal.SIGINT, None, 0, 0.5, "mp4"),
        "SIGTERM": (signal.SIGTERM, None, 0, 0.5, "mp4"),
        "SIGKILL": (signal.SIGKILL, None, -signal.SIGKILL, 2.0, "mp4"),
        "SIGKILL, Matroska": (signal.SIGKILL, None, -signal.SIGKILL, 2.0, "mkv"),
        "camera fault": (None, f"hang-up:{PART_SECONDS + INTO_PART}", 1, 0.5, "mp4"),
        "stall, then SIGINT": (signal.SIGINT, "stall:0.5", 0, None, "mp4"),
    }

    def test_every_part_readable(self):
        runs = {}
        for name, (sig, fault, _, _, container) in self.ROWS.items():
            out = os.path.join(self.tmp, name.replace(",", "").replace(" ", "-"))
            args = recorder_args(out, "--part-seconds", self.PART_SECONDS, "--status-seconds", 1,
                                 "--container", container)
            runs[name] = self.start(args, env=fault_env(fault) if fault else None)
        first = {name: recorder.printed_at(rf"^part \S+-00000\.{self.ROWS[name][4]}$")
                 for name, recorder in runs.items()}
        # Every end at its time first (INTO_PART into the second part), then
        # the exits.
        ended = {}
        for name, (sig, *_) in sorted(self.ROWS.items(), key=lambda row: first[row[0]]):
            if sig is not None:
                time.sleep(max(0, first[name] + self.PART_SECONDS + self.INTO_PART
                               - time.monotonic()))
                runs[name].proc.send_signal(sig)
                ended[name] = time.monotonic()
        for name, (sig, fault, status, bound, _) in self.ROWS.items():
            recorder = runs[name]
            second_part = first[name] + self.PART_SECONDS
            with self.subTest(name):
                got = recorder.finish()
                if sig == signal.SIGKILL:
                    self.assertEqual(got, status, recorder.output())
                else:
                    self.assertClean(recorder, got, status)
                log = recorder.output()
                begun = part_lines(recorder, "part")
                self.assertGreaterEqual(len(begun), 2, log)
                frames = [frames_of(path) for path in begun]  # each one readable
                self.assertTrue(all(frames), f"{frames}\n{log}")
                if sig != signal.SIGKILL:
                    self.assertEqual(part_lines(recorder, "finished"), begun, log)
                if bound is not None:
                    # The fault comes INTO_PART after the second part's
                    # start on the camera's clock; the exit some time later.
                    # A busy machine may see the next whole second's part
                    # begin before the end reaches the muxer: what the parts
                    # from the second on hold is what was kept.
                    written = self.INTO_PART if fault else ended[name] - second_part
                    readable = sum(frames[1:]) / FPS
                    lost = written - readable
                    print(f"{name}: {written:.2f} s written, {readable:.2f} s readable,"
                          f" {max(lost, 0):.2f} s lost")
                    self.assertLessEqual(len(begun), 3, log)
                    self.assertLessEqual(lost, bound, log)
                if fault and fault.startswith("hang-up"):
                    self.assertIn("recording failed: the kelm stream's descriptor was hung up",
                                  "".join(recorder.stderr))
                if fault and fault.startswith("stall"):
                    self.assertEqual(len([line for line in recorder.stdout
                                          if line.startswith("warning ")]), 1, log)
                    self.assertEqual(len([line for line in recorder.stdout if line.startswith(
                        "notice frames from the camera again after ")]), 1, log)
                    status_lines = [line for line in recorder.stderr if line.startswith("status: ")]
                    self.assertTrue(status_lines, log)
                    self.assertRegex(status_lines[-1],
                                     r"^status: \d\d:\d\d:\d\d recorded, \d+ parts,"
                                     r" \d+\.\d MB, \d+\.\d fps$")


if __name__ == "__main__":
    main()
