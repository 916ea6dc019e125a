#!/usr/bin/python3
"""kelm-recorder: parts cut on time while the camera's own key frames come
less often, the oldest parts deleted, a snapshot taken while recording, the
last part readable after SIGINT or SIGTERM; and the options it refuses."""
import glob
import os
import signal
import subprocess
import time

from programs import PROGRAM, ProgramTest, ffprobe, main

PART_SECONDS = 1
KEYFRAME_INTERVAL = 90  # frames: 3 s at the camera's 30 fps, longer than a part
FRAME = 1 / 30
# How late a cut may come, in frames: the camera makes the frame after the
# one that reaches the requested time a key frame (and one more when it
# already holds an encoded frame).
LATE_FRAMES = 2
MAX_PARTS = 3
PARTS = 5               # parts begun before the recording is stopped


class Recorder(ProgramTest):
    ROWS = {
        "h264, snapshot by SIGUSR1, stopped by SIGINT": ("h264", "signal", signal.SIGINT),
        "h265, snapshot by key press, stopped by SIGTERM": ("h265", "key", signal.SIGTERM),
    }

    def record(self, codec, snapshot_by, stop_by):
        out = os.path.join(self.tmp, codec)
        recorder = self.start(
            [PROGRAM, "--dir", out, "--codec", codec, "--width", 320, "--height", 240,
             "--part-seconds", PART_SECONDS, "--max-parts", MAX_PARTS,
             "--keyframe-interval", KEYFRAME_INTERVAL],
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
        time.sleep(PART_SECONDS / 2)
        self.assertClean(recorder, recorder.stop(stop_by))
        recorder.proc.stdin.close()
        return recorder, out

    def test_rolling_parts(self):
        for name, (codec, snapshot_by, stop_by) in self.ROWS.items():
            with self.subTest(name):
                recorder, out = self.record(codec, snapshot_by, stop_by)
                log = recorder.output()
                lines = [line.split() for line in recorder.stdout]
                begun = [words[1] for words in lines if words[0] == "part"]
                deleted = [words[1] for words in lines if words[0] == "deleted"]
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
                    self.assertGreater(int(info["nb_read_frames"]), 0, path)
                    duration = float(info["duration"])
                    frames = int(info["nb_read_frames"])
                    # Durations come from capture times: half a frame of jitter.
                    longest = PART_SECONDS + (LATE_FRAMES + 0.5) * FRAME
                    if path == begun[-1]:
                        # Cut short by the stop, and still readable.
                        self.assertLess(duration, longest, path)
                    else:
                        self.assertGreaterEqual(duration, PART_SECONDS - FRAME / 2, f"{path}\n{log}")
                        self.assertLessEqual(duration, longest, f"{path}\n{log}")
                        self.assertLessEqual(frames, PART_SECONDS * 30 + LATE_FRAMES, path)

                snapshot = [words[1] for words in lines if words[0] == "snapshot"]
                self.assertEqual(len(snapshot), 1, log)
                info = ffprobe(snapshot[0])
                self.assertEqual((info["codec_name"], info["width"], info["height"],
                                  info["nb_read_frames"]), ("mjpeg", "320", "240", "1"))

    def test_refused(self):
        refused = {
            "part length": (["--part-seconds", "0"], "--part-seconds must be at least 1"),
            "negative max parts": (["--max-parts", "-1"], "--max-parts must not be negative"),
            "directory": (["--dir", "/proc/kelm"], "cannot write into /proc/kelm"),
            "codec": (["--codec", "mjpeg"], "--codec must be"),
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


if __name__ == "__main__":
    main()
