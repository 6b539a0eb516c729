"""The configure step refuses an interpreter older than the floor that
pyproject.toml declares, before anything is compiled."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "cmake", "python_floor.cmake")


def check(version):
    proc = subprocess.run(["cmake", f"-DPYTHON_VERSION={version}", "-P", CHECK],
                          capture_output=True, text=True, timeout=60)
    return proc.returncode, " ".join(proc.stderr.split())


def test_the_declared_floor_is_the_c_api_the_binding_uses():
    # PyType_GetName and PyType_GetQualName came with 3.11.
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        assert re.search(r'^requires-python = ">=3\.11"$', f.read(), re.M)


@pytest.mark.parametrize("version", ["3.9.18", "3.10.12", "3.10"])
def test_an_older_interpreter_stops_the_configure_step(version):
    rc, err = check(version)
    assert rc != 0
    assert (f"Python {version} is too old: _core_parallel needs Python 3.11 or newer. "
            "Name a newer interpreter with PYTHON=python3.X (make) or "
            "-DPython3_EXECUTABLE=/path/to/python3.X (cmake).") in err


@pytest.mark.parametrize("version", ["3.11.0", "3.12.4", "3.14",
                                     "%d.%d.%d" % sys.version_info[:3]])
def test_the_floor_and_newer_pass(version):
    assert check(version) == (0, "")
