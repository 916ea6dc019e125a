#!/usr/bin/python3
"""kelm-control: steers kelmsrc from Python.

Builds a pipeline, sets properties before the stream starts, asks the
running stream for a key frame and a new bit rate ("UpdateStreamSettings"),
then opens a channel the camera lacks and reads the camera library's error
code ("kelm-error-code") from the error message.  Exits 0 when every step
worked.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

WAIT = 10 * Gst.SECOND  # bound of every wait on the bus


def wait_for(pipeline, types):
    """The first message of the given types within WAIT, or None."""
    return pipeline.get_bus().timed_pop_filtered(WAIT, types | Gst.MessageType.ERROR)


def steer(channel, bitrate):
    # is-shared-stream=false: only a stream of our own takes new settings.
    pipeline = Gst.parse_launch(
        f"kelmsrc name=src channel={channel} is-shared-stream=false"
        " ! video/x-h264,stream-format=avc,alignment=au,width=640,height=480"
        " ! h264parse ! fakesink")
    src = pipeline.get_by_name("src")
    # Properties set now shape the stream that starts with PLAYING.
    src.set_property("keyframe-interval", 60)
    src.set_property("h264-profile", "high")
    print(f"keyframe-interval {src.get_property('keyframe-interval')},"
          f" h264-profile {src.get_property('h264-profile').value_nick}")

    pipeline.set_state(Gst.State.PLAYING)
    try:
        return steer_running(pipeline, src, bitrate)
    finally:
        pipeline.set_state(Gst.State.NULL)


def steer_running(pipeline, src, bitrate):
    message = wait_for(pipeline, Gst.MessageType.ASYNC_DONE)
    if message is None or message.type == Gst.MessageType.ERROR:
        print("the stream did not start", file=sys.stderr)
        return False

    src.emit("keyframe")
    # Every field of UpdateStreamSettings is an int: the "(int)" matters, an
    # unsigned or a text value makes the camera refuse the whole event.
    settings = Gst.Structure.from_string(
        f"UpdateStreamSettings, videomaxbitrate=(int){bitrate}")[0]
    event = Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM, settings)
    # Sent to the source itself; an element downstream sends the same event
    # from its sink pad.
    accepted = src.send_event(event)
    print(f"UpdateStreamSettings videomaxbitrate={bitrate}:"
          f" {'accepted' if accepted else 'refused'};"
          f" bitrate-max now {src.get_property('bitrate-max')}")
    return accepted


def error_code(channel):
    # One buffer is enough: a channel that opens ends with EOS after it.
    pipeline = Gst.parse_launch(f"kelmsrc channel={channel} num-buffers=1 ! fakesink")
    pipeline.set_state(Gst.State.PLAYING)
    try:
        message = wait_for(pipeline, Gst.MessageType.EOS)
    finally:
        pipeline.set_state(Gst.State.NULL)
    if message is None or message.type != Gst.MessageType.ERROR:
        print(f"channel {channel} gave no error", file=sys.stderr)
        return None
    error, _debug = message.parse_error()
    details = message.parse_error_details()
    found, code = details.get_int("kelm-error-code") if details else (False, 0)
    print(f"channel {channel}: error \"{error.message}\","
          f" kelm-error-code {code if found else 'absent'}")
    return code if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--channel", type=int, default=1, help="channel to steer (default 1)")
    parser.add_argument("--bitrate", type=int, default=2000,
                        help="bit rate sent to the running stream, kbit/s (default 2000)")
    parser.add_argument("--missing-channel", type=int, default=99,
                        help="channel the camera lacks, for the error (default 99)")
    args = parser.parse_args()
    # SIGTERM ends the script like SIGINT: the pipelines go to NULL on the way out.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    Gst.init(None)
    if Gst.ElementFactory.find("kelmsrc") is None:
        print("kelmsrc not found: set GST_PLUGIN_PATH", file=sys.stderr)
        return 1
    steered = steer(args.channel, args.bitrate)
    code = error_code(args.missing_channel)
    return 0 if steered and code is not None else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
