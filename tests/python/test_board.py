"""The library against the real lanternboard, headless: what show, off and on do to the
running program, refusals with their codes, and how the process ends."""

import array
import fcntl
import logging
import os
import signal
import subprocess
import sys
import termios
import time

import pytest

import lanternboard
from lanternboard import Board, BoardError, Clock, Emergency, Refused, Ticker

from conftest import CASES, REPO, headless_env


def wakeups(board, seconds=0.4):
    """How often the program woke in `seconds`: a running ticker draws at the headless
    output's 60 frames a second; with the surface off or nothing shown it waits for input
    with no time limit and never wakes."""
    def switches():
        with open(f"/proc/{board.pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    time.sleep(0.05)  # the pass that took the command ends
    before = switches()
    time.sleep(seconds)
    return switches() - before


def test_show_off_on_reach_the_program(board):
    board.show(emergency=Emergency("ALERT", h="right", v="top"), clock=Clock(corner="bottom-right"),
               ticker=Ticker("Hello world"))
    assert wakeups(board) > 5
    board.off()
    assert wakeups(board) == 0
    board.on()
    assert wakeups(board) > 5  # the ticker goes on where it was
    board.show()
    assert wakeups(board) == 0
    board.show_picture({"ticker": {"text": "again", "speed": 3}})
    assert wakeups(board) > 5


@pytest.mark.parametrize("line, code", [
    ("1 0 1 3 0 0 0 9 0 30 abc", -6),  # speed 9
    ("7 0 0", -2),
    ("1 5 0", -3),
    ("1 0 1 3 0 0 0", -5),
    ("0 0 0 5 1 1 Hi", -7),
])
def test_a_refusal_by_lanternboard_is_raised_with_its_code(board, line, code):
    board.show(ticker=Ticker("running"))
    with pytest.raises(Refused) as refused:
        board.send(line)
    assert refused.value.code == code and refused.value.key == ""
    assert wakeups(board) > 5  # the refused command changed nothing
    board.show(clock=Clock())  # and the board goes on taking commands


def test_a_picture_refused_by_the_library_is_not_sent(board):
    board.show(ticker=Ticker("running"))
    with pytest.raises(Refused) as refused:
        board.show(ticker=Ticker("stop", speed=4))
    assert (refused.value.key, refused.value.code) == ("ticker.speed", -6)
    with pytest.raises(Refused):
        board.show_picture({"off": True, "clock": {}})
    assert wakeups(board) > 5


def test_every_line_of_the_table_is_accepted_by_lanternboard(board):
    lines = [c["line"] for c in CASES if "line" in c]
    for line in lines:
        board.send(line)  # raises Refused on any answer
    assert max(len(line.encode()) for line in lines) + 1 == lanternboard.picture.READ_SIZE


def test_close_ends_the_process_with_status_0(program):
    with Board(program, env=headless_env()) as board:
        board.show(ticker=Ticker("Hello"))
        pid = board.pid
    assert board.returncode == 0
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_close_on_an_exception_and_right_after_start(program):
    with pytest.raises(KeyError):
        with Board(program, env=headless_env()) as board:
            raise KeyError("the controller failed")
    assert board.returncode == 0
    for _ in range(20):
        board = Board(program, env=headless_env())
        assert board.close() == 0
        assert board.close() == 0  # twice is harmless


def test_a_board_left_open_is_closed_when_python_exits(program, tmp_path):
    # End of input does not stop lanternboard; a controller that forgets close() must not
    # leave its picture on the screen.
    code = ("import sys, lanternboard as lb; b = lb.Board(sys.argv[1]); "
            "b.show(clock=lb.Clock()); print(b.pid)")
    done = subprocess.run([sys.executable, "-c", code, program], env=headless_env(),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_a_program_that_died_is_reported(program):
    with Board(program, env=headless_env()) as board:
        os.kill(board.pid, signal.SIGKILL)
        with pytest.raises(BoardError, match="signal 9"):
            # The first write may still fit the pipe; the answer then never comes.
            board.show(clock=Clock())
            board.show(clock=Clock())
    assert board.returncode == -signal.SIGKILL


def test_a_program_that_is_not_lanternboard(tmp_path):
    other = tmp_path / "other"
    other.write_text("#!/bin/sh\necho hello\nexec sleep 10\n")
    other.chmod(0o755)
    with pytest.raises(BoardError, match="is not lanternboard"):
        Board(other, timeout=2)
    with pytest.raises(BoardError, match="cannot start"):
        Board(tmp_path / "missing")


def test_the_program_comes_from_the_argument_the_variable_or_path(monkeypatch, tmp_path):
    monkeypatch.setenv("LANTERNBOARD_PROGRAM", "/from/variable")
    assert lanternboard.find_program("/from/argument") == "/from/argument"
    assert lanternboard.find_program() == "/from/variable"
    monkeypatch.delenv("LANTERNBOARD_PROGRAM")
    fake = tmp_path / "lanternboard"
    fake.write_text("#!/bin/sh\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert lanternboard.find_program() == str(fake)
    monkeypatch.setenv("PATH", "")
    with pytest.raises(BoardError, match="not on PATH"):
        lanternboard.find_program()


def test_other_lines_go_to_the_logger(program, caplog):
    # A display that cannot be reached: lanternboard says so in one line, then draws headless.
    env = headless_env()
    env["DISPLAY"] = ":lanternboard-test-no-such-display"
    with caplog.at_level(logging.WARNING, logger="lanternboard"):
        with Board(program, env=env) as board:
            board.show(clock=Clock())
    assert any("drawing headless instead" in r.getMessage() for r in caplog.records)


def answers(program, data):
    """lanternboard's standard error for `data` written at once. SIGTERM is taken only
    between passes, so once lanternboard has read everything, the answers to it are all
    written before it ends."""
    child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=headless_env())
    child.stdin.write(data)
    child.stdin.flush()
    waiting = array.array("i", [1])
    while waiting[0]:
        time.sleep(0.001)
        fcntl.ioctl(child.stdin.fileno(), termios.FIONREAD, waiting)
    child.terminate()
    err = child.communicate(timeout=10)[1].decode()
    assert child.returncode == 0
    return err


def test_one_command_must_fit_one_read(program):
    # README's figures: 24 bytes before the ticker text, 8,192 in one read.
    prefix = "1 0 1 {} 0 0 0 2 0 30 "
    fits = (prefix.format(8167) + "T" * 8167 + "\n").encode()
    assert len(fits) == 8192 and answers(program, fits) == ""
    exactly_one_read = (prefix.format(8168) + "T" * 8168 + "\n").encode()
    assert answers(program, exactly_one_read) == "Failed to parse input: -5\nInput was: \n\n"
    too_long = (prefix.format(8169) + "T" * 8169 + "\n").encode()
    assert answers(program, too_long).startswith(
        "Remaining data: 8168, emergency message len: 0, ticker len: 8169\n"
        "Failed to parse input: -7\n")


def test_the_example_runs(program):
    env = headless_env()
    env["LANTERNBOARD_PROGRAM"] = program
    env.pop("PYTHONPATH", None)  # it finds the library in the checkout by itself
    done = subprocess.run([sys.executable, str(REPO / "examples/python/alert.py"), "Drill",
                           "--seconds", "0.2"], env=env, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr


def test_the_readme_example_runs(program):
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## From Python"):]
    code = section[section.index("```python\n") + len("```python\n"):section.index("\n```\n")]
    env = headless_env()
    env["LANTERNBOARD_PROGRAM"] = program
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ticker.text None holds U+1F525")
