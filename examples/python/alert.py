#!/usr/bin/env python3
"""Shows an alert: a message box in the middle of the screen, the clock in the top-right
corner and a ticker crawling along the bottom, for a minute (or --seconds), then clears
the screen.

    python3 examples/python/alert.py "Fire drill at 10:30" --ticker "Leave by the nearest exit"

Needs lanternboard (the Debian package puts it on PATH; or set LANTERNBOARD_PROGRAM to the
program) and this library (python3-lanternboard, `pip install ./python`, or run it from a
checkout of the repository as it is). Ctrl-C ends it early and clears the screen.
"""

import argparse
import pathlib
import sys
import time

try:
    import lanternboard
except ImportError:  # run from a checkout: the library is in python/ beside examples/
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
    import lanternboard

from lanternboard import Board, Clock, Emergency, Refused, Ticker


def main() -> int:
    parser = argparse.ArgumentParser(description="Show an alert on the screen for a while.")
    parser.add_argument("message", nargs="?", default="Fire drill")
    parser.add_argument("--ticker", default="Please leave the building by the nearest exit",
                        help="the text that crawls along the bottom")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long (default 60)")
    args = parser.parse_args()
    try:
        with Board() as board:
            try:
                board.show(emergency=Emergency(args.message, v="middle"), clock=Clock(),
                           ticker=Ticker(args.ticker, speed=2, size=40))
                time.sleep(args.seconds)
            except KeyboardInterrupt:
                pass
            board.show()  # nothing: clears the screen
    except Refused as refused:
        print(f"alert.py: not shown: {refused}", file=sys.stderr)
        return 2
    except lanternboard.BoardError as error:
        print(f"alert.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
