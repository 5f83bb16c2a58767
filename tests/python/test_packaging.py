"""The library as users install it: with pip (offline: the build backend is our own) and
as the Debian package python3-lanternboard."""

import shutil
import subprocess
import sys

import pytest

from conftest import REPO
from lanternboard import __version__ as VERSION

# What an installed copy must do: be this version and build a line.
CHECK = ("import importlib.metadata as m, lanternboard as lb; "
         "assert lb.__file__.startswith({root!r}), lb.__file__; "
         "print(m.version('lanternboard'), lb.command_line(clock=lb.Clock(hours=12)))")


def run_installed(root):
    env = {"PYTHONPATH": str(root), "PATH": "/usr/bin:/bin", "PYTHONNOUSERSITE": "1"}
    done = subprocess.run([sys.executable, "-c", CHECK.format(root=str(root))], env=env,
                          capture_output=True, text=True, cwd=root)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_pip_installs_it_without_an_index(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("pip is not installed for this python3 (Debian: python3-pip)")
    target = tmp_path / "site"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-index", "--no-cache-dir",
         "--disable-pip-version-check", "--target", str(target), str(REPO / "python")],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert run_installed(target) == [VERSION, "1", "1", "0", "1"]


def test_the_debian_package_holds_the_library(tmp_path):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is not installed (Debian: dpkg)")
    done = subprocess.run([str(REPO / "packaging/python/build-deb.sh"), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    deb = done.stdout.strip()
    assert deb.endswith(f"/python3-lanternboard_{VERSION}_all.deb")
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert fields == "Package: python3-lanternboard\nArchitecture: all\nDepends: python3 (>= 3.11)\n"
    tree = tmp_path / "tree"
    subprocess.run(["dpkg-deb", "-x", deb, str(tree)], check=True)
    assert run_installed(tree / "usr/lib/python3/dist-packages") == [VERSION, "1", "1", "0", "1"]
