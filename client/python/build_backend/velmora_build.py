"""Builds the velmora package's wheel and source archive with the standard
library alone, so that pip installs it offline with nothing else present
(setuptools needs the separate wheel package to do the same)."""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "velmora"
SUMMARY = "Client for Velmora Server with Python's standard database interface (PEP 249)"
REQUIRES_PYTHON = ">=3.9"
SDIST_FILES = ("pyproject.toml", "README.md", "build_backend/velmora_build.py")


def _version():
    with open(os.path.join(ROOT, NAME, "__init__.py"), encoding="utf-8") as source:
        return re.search(r'^__version__ = "([^"]+)"', source.read(), re.M).group(1)


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
        "Description-Content-Type: text/markdown\n\n%s"
        % (NAME, _version(), SUMMARY, REQUIRES_PYTHON, description)
    ).encode("utf-8")


def _package_files():
    """(path in the archive, path on disk) of each module of the package."""
    folder = os.path.join(ROOT, NAME)
    return [("%s/%s" % (NAME, name), os.path.join(folder, name))
            for name in sorted(os.listdir(folder)) if name.endswith(".py")]


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _wheel_name():
    return "%s-%s-py3-none-any.whl" % (NAME, _version())


def _write_wheel(directory, entries):
    """Writes a wheel of entries (archive path, bytes) with its metadata and
    record; returns the wheel's file name."""
    info = _dist_info()
    entries = list(entries) + [
        (info + "/METADATA", _metadata()),
        (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: velmora_build\n"
                          b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
    ]
    record = []
    with zipfile.ZipFile(os.path.join(directory, _wheel_name()), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (path, digest.decode("ascii"), len(data)))
        record.append(info + "/RECORD,,")
        wheel.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return _wheel_name()


def _read(path):
    with open(path, "rb") as source:
        return source.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "wb") as metadata:
        metadata.write(_metadata())
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(path, _read(disk)) for path, disk in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry that points at this folder: edits take effect without a reinstall.
    return _write_wheel(wheel_directory, [(NAME + ".pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        files = [(path, os.path.join(ROOT, path)) for path in SDIST_FILES] + _package_files()
        for path, disk in files:
            sdist.add(disk, arcname="%s/%s" % (base, path), recursive=False)
        metadata = _metadata()
        entry = tarfile.TarInfo("%s/PKG-INFO" % base)
        entry.size = len(metadata)
        sdist.addfile(entry, io.BytesIO(metadata))
    return name
