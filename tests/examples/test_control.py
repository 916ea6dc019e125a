#!/usr/bin/python3
"""kelm-control.py under /usr/bin/python3: it steers a running stream
(properties, "UpdateStreamSettings") and finds the camera library's error
code in an error message."""
import sys

from programs import PROGRAM, SANITIZED, ProgramTest, main

PYTHON = "/usr/bin/python3"

if SANITIZED:
    # Python cannot load the sanitized plug-in; the normal build runs this.
    print("skipped: the plug-in of a sanitizer build does not load into Python")
    sys.exit(77)


class Control(ProgramTest):
    def run_script(self, *args):
        program = self.start([PYTHON, PROGRAM, *args])
        return program, program.finish()

    def test_steers_and_reads_the_error_code(self):
        program, status = self.run_script("--bitrate", "3000", "--missing-channel", "42")
        self.assertClean(program, status)
        out = "".join(program.stdout)
        self.assertIn("keyframe-interval 60, h264-profile high\n", out)
        self.assertIn("UpdateStreamSettings videomaxbitrate=3000: accepted; bitrate-max now 3000\n",
                      out)
        # 8: the library's code for a channel that does not exist.
        self.assertRegex(out, r'channel 42: error ".*42.*", kelm-error-code 8\n')

    def test_fails_when_no_error_comes(self):
        program, status = self.run_script("--missing-channel", "1")
        self.assertClean(program, status, 1)
        self.assertIn("channel 1 gave no error", "".join(program.stderr))

    def test_help(self):
        program, status = self.run_script("--help")
        self.assertClean(program, status)
        self.assertIn("--missing-channel", "".join(program.stdout))


if __name__ == "__main__":
    main()
