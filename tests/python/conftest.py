"""What the Python library's tests share: the shared table of pictures, and the built
lanternboard run headless.

The program comes from $LANTERNBOARD_PROGRAM (ctest sets it to the one it built); the
library from python/ (ctest puts it on PYTHONPATH).
"""

import glob
import json
import os
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CASES = json.loads((REPO / "tests/pictures/cases.json").read_text(encoding="utf-8"))


def headless_env():
    """This environment without a display server, so lanternboard draws headless."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


@pytest.fixture(scope="session")
def program(tmp_path_factory):
    """The built lanternboard, made to run headless.

    Without DISPLAY and WAYLAND_DISPLAY it would still try a /dev/dri card: where the machine
    has one, the program runs in a mount namespace of its own with an empty /dev/dri over
    it, so no test ever takes the machine's display."""
    path = os.environ.get("LANTERNBOARD_PROGRAM")
    if not path:
        pytest.skip("LANTERNBOARD_PROGRAM is not set (ctest sets it to the built program)")
    if not glob.glob("/dev/dri/card*"):
        return path
    unshare = shutil.which("unshare")
    probe = [unshare, "-rm", "sh", "-c", "mount -t tmpfs none /dev/dri"] if unshare else None
    if probe is None or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("this machine has /dev/dri cards and cannot hide them in a user namespace "
                    "(unshare -rm), so lanternboard could take its display")
    wrapper = tmp_path_factory.mktemp("program") / "lanternboard-headless"
    wrapper.write_text(
        "#!/bin/sh\n"
        "# lanternboard with an empty /dev/dri: the same process (exec), so SIGTERM reaches it.\n"
        f"exec unshare -rm sh -c 'mount -t tmpfs none /dev/dri && exec \"$0\"' '{path}'\n")
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.fixture
def board(program):
    import lanternboard

    with lanternboard.Board(program, env=headless_env()) as b:
        yield b
