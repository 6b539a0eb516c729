import enum
import os
import pathlib

import pytest

import _core_parallel as m

pytestmark = pytest.mark.skipif(not hasattr(m, "_convert"), reason="module built without test hooks")

NOT_PASSED = object()


class Color(enum.IntEnum):
    RED = 3


class Indexable:
    def __index__(self):
        return 7


class FsBytes:
    def __fspath__(self):
        return b"/tmp/x"


def conv(name, value=NOT_PASSED):
    return m._convert(name) if value is NOT_PASSED else m._convert(name, value)


@pytest.mark.parametrize("name,value,expected", [
    ("resample", NOT_PASSED, ("absent", None)),
    ("resample", None, ("absent", None)),
    ("resample", True, ("integer", 1)),
    ("resample", 3, ("integer", 3)),
    ("resample", Indexable(), ("integer", 7)),
    ("resample", 2**64, ("text", str(2**64))),
    ("resample", 2.0, ("text", "2.0")),
    ("resample", "bicubic", ("text", "bicubic")),
    ("open_mode", None, ("absent", None)),
    ("open_mode", "r", ("text", "r")),
    ("open_mode", 5, ("other text", "5")),
    ("transpose", Color.RED, ("integer", 3)),
    ("transpose", "ROTATE_90", ("text", "ROTATE_90")),
    ("transpose", 1.5, ("type name", "float")),
    ("transpose", 2**70, ("type name", "int")),
    ("blur_radius", None, ("pair", (2.0, 2.0))),
    ("blur_radius", 3, ("pair", (3.0, 3.0))),
    ("blur_radius", (1, 2.5), ("pair", (1.0, 2.5))),
    ("blur_radius", [4, 5], ("pair", (4.0, 5.0))),
    ("open_formats", None, ("absent", None)),
    ("open_formats", ["PNG", "JPEG"], ("names", ["PNG", "JPEG"])),
    ("open_formats", ("GIF",), ("names", ["GIF"])),
    ("open_formats", ["PNG", 3], ("type name", "list")),
    ("open_formats", "PNG", ("type name", "str")),
    ("rotate_point", None, ("absent", None)),
    ("rotate_point", (1, 2.5), ("values", [1.0, 2.5])),
    ("rotate_point", [1, 2, 3], ("values", [1.0, 2.0, 3.0])),
    ("rotate_point", "ab", ("other", ("str", True))),
    ("rotate_point", 0, ("other", ("int", False))),
    ("host_path", "a/b.png", ("path", b"a/b.png")),
    ("host_path", pathlib.Path("dir") / "f.png", ("path", os.fsencode(os.path.join("dir", "f.png")))),
    ("host_path", b"raw.png", ("path", b"raw.png")),
    # The file layer refuses a zero byte in a str path, with its own message.
    ("host_path", "a\x00b", ("path", b"a\x00b")),
    ("host_path", bytearray(b"raw.png"), ("no path", None)),
    ("host_path", FsBytes(), ("no path", None)),
    ("host_path", 12, ("no path", None)),
])
def test_converter_cases(name, value, expected):
    assert conv(name, value) == expected


@pytest.mark.parametrize("name,value,exc,msg", [
    ("blur_radius", [3], TypeError, "argument 1 must be sequence of length 2, not 1"),
    ("blur_radius", [], TypeError, "argument 1 must be sequence of length 2, not 0"),
    ("blur_radius", "ab", TypeError, "radius must be a number or a sequence of two numbers"),
    ("blur_radius", [1, "x"], TypeError, "radius must be a number or a sequence of two numbers"),
    ("host_path", b"a\x00b", ValueError, "embedded null byte"),
])
def test_converter_errors(name, value, exc, msg):
    with pytest.raises(exc) as info:
        conv(name, value)
    assert str(info.value) == msg


def test_str_and_bool_errors_pass_through():
    class BadStr:
        def __str__(self):
            raise KeyError("no str")

    class BadBool:
        def __bool__(self):
            raise LookupError("no bool")
    with pytest.raises(KeyError):
        conv("open_mode", BadStr())
    with pytest.raises(KeyError):
        conv("resample", BadStr())
    with pytest.raises(LookupError):
        conv("rotate_point", BadBool())


def test_a_huge_number_sequence_is_a_memory_error_not_an_abort():
    import subprocess
    import sys
    code = (
        "import resource, sys\n"
        "import _core_parallel as m\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 31, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        "try:\n"
        "    m._convert('rotate_point', range(1 << 62))\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        "print('done')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stdout.split()) == (0, ["MemoryError", "done"]), proc.stderr[-500:]
