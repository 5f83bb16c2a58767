"""A build backend of our own (PEP 517), standard library only: `pip install ./python`
then needs no package index to fetch a build tool, so it works offline, on a Pi as on a
build machine. The package is pure Python, so a wheel is a zip of its files and three
metadata files."""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_NAME = "lanternboard"


def _version():
    with open(os.path.join(_HERE, _NAME, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    with open(os.path.join(_HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (f"Metadata-Version: 2.1\nName: {_NAME}\nVersion: {_version()}\n"
            "Summary: Steer lanternboard, the overlay renderer, from Python\n"
            "Requires-Python: >=3.11\n"
            "Description-Content-Type: text/markdown\n\n" + readme)


def _sources():
    folder = os.path.join(_HERE, _NAME)
    return sorted(f"{_NAME}/{n}" for n in os.listdir(folder) if n.endswith(".py"))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _wheel(wheel_directory, editable):
    version = _version()
    info = f"{_NAME}-{version}.dist-info"
    name = f"{_NAME}-{version}-py3-none-any.whl"
    files = []
    if editable:
        files.append((f"{_NAME}.pth", (_HERE + "\n").encode()))
    else:
        for path in _sources():
            with open(os.path.join(_HERE, path), "rb") as f:
                files.append((path, f.read()))
    files.append((f"{info}/METADATA", _metadata().encode()))
    files.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: lanternboard_build\n"
                  b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(p, d) for p, d in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            z.writestr(zipfile.ZipInfo(path, (2020, 1, 1, 0, 0, 0)), data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, editable=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, editable=True)


def build_sdist(sdist_directory, config_settings=None):
    base = f"{_NAME}-{_version()}"
    name = f"{base}.tar.gz"
    paths = ["pyproject.toml", "README.md", "build_backend/lanternboard_build.py"] + _sources()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for path in paths:
            tar.add(os.path.join(_HERE, path), f"{base}/{path}")
        data = _metadata().encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(data)
        tar.addfile(entry, io.BytesIO(data))
    return name
