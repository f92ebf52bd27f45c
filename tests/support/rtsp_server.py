#!/usr/bin/python3
"""A live H.264 stream over RTSP on 127.0.0.1, for the camera tests.

GStreamer's RTSP server serves videotestsrc encoded by x264enc (a key frame
every 25 frames, no B-frames) at rtsp://127.0.0.1:<port>/test. --port 0 binds
a free port. --config-interval 0 sends the parameter sets only in the SDP,
so a receiver must put them in front of key frames itself. --corrupt P
changes each byte of the RTP payloads with probability P (the 12-byte RTP
header is kept, so packets still arrive in order), as a damaged link or a
faulty camera would. Once listening it prints "PORT <n>" on stdout and
flushes, then serves until SIGTERM or SIGINT.

Run with Debian's Python: /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0,
gstreamer1.0-plugins-ugly for x264enc).
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true pattern=ball "
    "! video/x-raw,width={width},height={height},framerate=25/1 "
    "! x264enc tune=zerolatency sliced-threads={sliced} threads={threads} speed-preset=ultrafast "
    "key-int-max=25 bframes=0 "
    "! video/x-h264,profile=baseline "
    "! rtph264pay {pay_name} pt=96 config-interval={config_interval} {corrupt} )"
)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    # -1: SPS and PPS in front of every key frame; 0: only in the SDP.
    parser.add_argument("--config-interval", type=int, default=-1)
    # Slices encoded on threads of their own: the parameter sets then reach
    # the receiver in packets of their own, ahead of the key frame.
    parser.add_argument("--sliced", action="store_true")
    parser.add_argument("--corrupt", type=float, default=0.0)
    args = parser.parse_args()
    # The factory streams what the element named pay0 gives: the payloader,
    # or the element that corrupts its packets.
    corrupt = ("! breakmydata skip=12 seed=1 probability=%g name=pay0" % args.corrupt
               if args.corrupt > 0 else "")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(PIPELINE.format(
        width=args.width, height=args.height, config_interval=args.config_interval,
        sliced="true" if args.sliced else "false", threads=4 if args.sliced else 1,
        pay_name="" if corrupt else "name=pay0", corrupt=corrupt))
    factory.set_shared(True)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("cannot listen on port %d" % args.port, file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    print("PORT %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
