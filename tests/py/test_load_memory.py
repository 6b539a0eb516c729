"""Peak memory of open + load: the decoded pixels are held once."""
import os
import struct
import subprocess
import sys
import zlib

import _core_parallel as m
from pngmake import chunk

SIDE = 4096

# The child reads its own high-water mark: ru_maxrss would start from the
# forking parent's peak.
CHILD = """
import io, sys
import _core_parallel as m
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
with open(sys.argv[1], "rb") as f:
    data = f.read()
before = peak()
im = m.Image.open(io.BytesIO(data))
im.load()
print(peak() - before, im.mode, im.size)
"""


def large_rgba_png():
    base = bytes(range(256)) * 128
    rows = b"".join(b"\x00" + base[y % 256:y % 256 + SIDE * 4] for y in range(SIDE))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def test_open_and_load_of_a_large_png_peaks_below_twice_its_pixels(tmp_path):
    path = tmp_path / "large.png"
    path.write_bytes(large_rgba_png())
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(m.__file__)))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path)], check=True, capture_output=True,
                         text=True, env=env).stdout.split(maxsplit=1)
    assert out[1].strip() == "RGBA (4096, 4096)"
    decoded = SIDE * SIDE * 4
    assert int(out[0]) < 1.5 * decoded
