"""Board: lanternboard as a child process, steered over its standard input.

lanternboard answers only refusals (on standard error: "Failed to parse input: <code>",
then "Input was: <the command>"); an accepted command has no answer. So that a refusal is
never mistaken for success, and never waited for by guessing a time, each command is
followed by a sync line that lanternboard always refuses without changing anything (its
one token has no digits and reads as the emergency switch, then the second switch is
missing: -5). The sync line is written only once lanternboard has read the command (the
pipe is empty again), so it comes in a read of its own, which a faulty command cannot
draw into itself, and its answer comes after every answer to the command. When it is
back, a refusal of the command before it is raised as Refused; none means it was
accepted.
"""

from __future__ import annotations

import array
import fcntl
import logging
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import termios
import threading
import time
import weakref
from typing import Any, Mapping

from lanternboard.picture import (Clock, Emergency, Refused, Ticker, check_one_read,
                                  command_line, picture_line)

_log = logging.getLogger("lanternboard")

ENV_PROGRAM = "LANTERNBOARD_PROGRAM"
_START_LINE = b"Started the lanternboard process\n"
# Any token without digits reads as 0 (the emergency switch), and nothing follows it.
SYNC_LINE = "sync"
_FAILED = re.compile(r"Failed to parse input: (-?[0-9]+)")


class BoardError(RuntimeError):
    """lanternboard could not be started, ended, or stopped answering."""


def find_program(program: str | os.PathLike | None = None) -> str:
    """The program to start: `program` if given, else $LANTERNBOARD_PROGRAM, else
    `lanternboard` on PATH."""
    if program is None:
        program = os.environ.get(ENV_PROGRAM) or None
    if program is not None:
        return os.fspath(program)
    found = shutil.which("lanternboard")
    if found is None:
        raise BoardError(f"lanternboard is not on PATH; pass Board(program=...) or set {ENV_PROGRAM}")
    return found


class Board:
    """One lanternboard process and its screen.

    Board(program=None, env=None, timeout=5.0): starts the program (see find_program) with
    the environment `env` (default: this process's), and waits for its start-up line.
    `timeout` is how long, in seconds, start-up and each command's answer may take.
    A context manager: leaving it closes the board (SIGTERM, then a wait for the exit).
    Lines lanternboard writes that are not answers (which output it chose, and why not
    another) go to the logger "lanternboard" as warnings.
    """

    def __init__(self, program: str | os.PathLike | None = None, *,
                 env: Mapping[str, str] | None = None, timeout: float = 5.0):
        self.program = find_program(program)
        self.timeout = timeout
        self.returncode: int | None = None
        self._answers: queue.Queue = queue.Queue()
        try:
            self._process = subprocess.Popen(
                [self.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=None if env is None else dict(env))
        except OSError as error:
            raise BoardError(f"cannot start {self.program}: {error}") from error
        # Neither the reader nor the finalizer holds the board, so a board that is dropped
        # unclosed, or still open when the interpreter exits, still stops its program: it
        # would otherwise go on showing its picture, since the end of input does not stop it.
        self._reader = threading.Thread(target=_read_errors,
                                        args=(self._process.stderr, self._answers), daemon=True)
        self._reader.start()
        self._stop = weakref.finalize(self, _stop, self._process, timeout)
        self._lock = threading.Lock()
        try:
            self._wait_for_start()
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> Board:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def pid(self) -> int:
        return self._process.pid

    def show(self, emergency: Emergency | None = None, clock: Clock | None = None,
             ticker: Ticker | None = None) -> None:
        """Shows these overlays, and only these (none: clears the screen). Raises Refused
        before sending when the arguments are refused, or when lanternboard refuses."""
        self.send(command_line(emergency, clock, ticker))

    def show_picture(self, picture: Any) -> None:
        """Shows a picture in the JSON form (a dict, as json.loads gives it)."""
        self.send(picture_line(picture))

    def off(self) -> None:
        """Switches the surface off; the picture comes back with on()."""
        self.send("80")

    def on(self) -> None:
        self.send("81")

    def send(self, line: str) -> None:
        """Sends one protocol line as it is (without its line feed) and waits for
        lanternboard's answer; raises Refused(key="", code=<its code>) when it refuses."""
        if "\n" in line:
            raise Refused("", None, "a line holds no line feed: one command at a time")
        data = check_one_read(line).encode("utf-8") + b"\n"
        with self._lock:  # one command and its sync at a time
            self._exchange(data)

    def _exchange(self, data: bytes) -> None:
        deadline = time.monotonic() + self.timeout
        self._write(data)
        self._wait_until_read(deadline)
        self._write(SYNC_LINE.encode() + b"\n")
        refusal = None
        while True:
            try:
                kind, code, echo = self._answers.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise BoardError(self._why_silent("no answer")) from None
            if kind == "end":
                raise BoardError(self._why_silent("standard error closed"))
            if kind == "sync":
                break
            if refusal is None:
                refusal = Refused("", code, f"lanternboard refused {echo!r}: Failed to parse input: {code}")
        if refusal is not None:
            raise refusal

    def close(self) -> int | None:
        """Sends SIGTERM and waits for the exit; returns the exit status (0 when
        lanternboard ended cleanly). Closing twice is harmless."""
        process = self._process
        self._stop()
        for stream in (process.stdin, process.stdout):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass
        self._reader.join(self.timeout)
        # A reader still reading means another process holds the pipe (something the
        # program started); closing would wait for it, so the pipe is left to the reader.
        if not self._reader.is_alive() and process.stderr is not None:
            process.stderr.close()
        self.returncode = process.returncode
        return self.returncode

    # --- the pipes

    def _wait_for_start(self) -> None:
        out = self._process.stdout
        assert out is not None
        got = b""
        deadline = time.monotonic() + self.timeout
        while not got.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                raise BoardError(self._why_silent("no start-up line"))
            chunk = os.read(out.fileno(), 256)
            if not chunk:
                raise BoardError(self._why_silent("standard output closed before the start-up line"))
            got += chunk
        if got != _START_LINE:
            raise BoardError(f"{self.program} is not lanternboard: it wrote {got!r}")

    def _wait_until_read(self, deadline: float) -> None:
        """Waits until lanternboard has read everything written to it."""
        stdin = self._process.stdin
        assert stdin is not None
        waiting = array.array("i", [0])
        pause = 0.0002
        while True:
            fcntl.ioctl(stdin.fileno(), termios.FIONREAD, waiting)
            if waiting[0] == 0:
                return
            if self._process.poll() is not None or time.monotonic() > deadline:
                raise BoardError(self._why_silent("the command was not read"))
            time.sleep(pause)
            pause = min(pause * 2, 0.005)

    def _write(self, data: bytes) -> None:
        stdin = self._process.stdin
        assert stdin is not None
        try:
            # One write, into an empty pipe (the last command's answer is in), so that a
            # command of up to one read's size reaches lanternboard whole, in one read.
            view = memoryview(data)
            while view:
                view = view[os.write(stdin.fileno(), view):]
        except (BrokenPipeError, ValueError) as error:
            raise BoardError(self._why_silent("its standard input is closed")) from error

    def _why_silent(self, what: str) -> str:
        status = self._process.poll()
        if status is None:
            return f"lanternboard ({self.program}): {what} within {self.timeout} s"
        if status < 0:
            return f"lanternboard ({self.program}): {what}; it was killed by signal {-status}"
        return f"lanternboard ({self.program}): {what}; it exited with status {status}"


def _stop(process: subprocess.Popen, timeout: float) -> None:
    """SIGTERM, and a wait for the exit; SIGKILL when it does not come in time."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        _log.warning("lanternboard did not end within %s s of SIGTERM; killing it", timeout)
        process.kill()
        process.wait()


def _read_errors(stream, answers: queue.Queue) -> None:
    """Reads standard error for the process's whole life (so that it never blocks on a
    full pipe), sorting answers from other lines."""
    code = None
    after_echo = False
    for raw in stream:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if after_echo and line == "":
            # The echo holds the command's own line feed, then one of its own.
            after_echo = False
            continue
        after_echo = False
        failed = _FAILED.fullmatch(line)
        if failed:
            code = int(failed.group(1))
        elif code is not None and line.startswith("Input was: "):
            echo = line[len("Input was: "):]
            answers.put(("sync", code, echo) if echo == SYNC_LINE else ("refused", code, echo))
            code = None
            after_echo = True
        elif line.startswith("Remaining data: "):
            pass  # the detail before a -7, which the code already says
        else:
            _log.warning("%s", line)
    answers.put(("end", None, None))
