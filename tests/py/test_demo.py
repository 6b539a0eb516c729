"""examples/demo.py on one ordinary file per format and mode family: each
run ends well, says which mode its working copy has, and that copy holds
the file's pixels as a peer decoder reads them."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _core_parallel as m

cv2 = pytest.importorskip("cv2")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
needs_magick = pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick missing")


def magick(*args, coder=""):
    def make(path):
        subprocess.run(["convert", "-size", "40x30", "gradient:red-blue", *args, coder + path],
                       check=True, timeout=60)
    return make


def ours(mode, size=(40, 30)):
    def make(path):
        w, h = size
        grey = m.Image.frombytes("L", size, bytes((x * 6 + y * 2) & 0xFF for y in range(h) for x in range(w)))
        via = {"La": "LA", "RGBa": "RGBA"}.get(mode)  # premultiplied modes come from straight ones
        (grey.convert(via).convert(mode) if via else grey.convert(mode)).save(path, None)
    return make


def cjpeg_grey(path):
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6 40 30 255\n" + bytes((x * 6, y * 8, 90)[c] for y in range(30) for x in range(40)
                                          for c in range(3)))
    with open(path, "wb") as out:
        subprocess.run(["cjpeg", "-grayscale", ppm], stdout=out, check=True, timeout=60)


# (file name, maker, mode the file opens in, working-copy line or None)
INPUTS = [
    ("rgb.png", magick("-depth", "8", coder="PNG24:"), "RGB", None),
    ("palette.png", magick("-colors", "16", coder="PNG8:"), "P", "P converted to RGB"),
    ("palette-alpha.png", magick("-alpha", "set", "-region", "10x10+0+0", "-alpha", "transparent",
                                   "+region", "-colors", "16", coder="PNG8:"), "P",
     "P converted to RGBA"),
    ("grey16.png", magick("-colorspace", "Gray", "-depth", "16"), "I;16",
     "I;16 scaled onto 8-bit grey to L"),
    ("rgb16.png", magick("-depth", "16", coder="PNG48:"), "RGB", None),
    ("bilevel.png", magick("-monochrome"), "1", "1 converted to L"),
    ("grey-alpha.png", ours("LA"), "LA", None),
    ("tiny.png", ours("RGB", (1, 1)), "RGB", None),
    ("palette.gif", magick("-colors", "16"), "P", "P converted to RGB"),
    ("cmyk.jpg", magick("-colorspace", "CMYK"), "CMYK", "CMYK converted to RGB"),
    ("grey.jpg", cjpeg_grey, "L", None),
    ("rgba.webp", magick("-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"),
     "RGBA", None),
    ("grey16.tif", ours("I;16"), "I;16", "I;16 scaled onto 8-bit grey to L"),
    ("int32.tif", ours("I"), "I", "I scaled onto 8-bit grey to L"),
    ("float.tif", ours("F"), "F", "F scaled onto 8-bit grey to L"),
    ("cmyk.tif", magick("-colorspace", "CMYK", "-depth", "8", "-compress", "none"), "CMYK",
     "CMYK converted to RGB"),
    ("premultiplied.tif", ours("RGBa"), "RGBa", "RGBa converted to RGBA"),
    ("premultiplied-grey.tif", ours("La"), "La", "La converted to LA"),
    ("palette.bmp", magick("-colors", "16", coder="BMP3:"), "P", "P converted to RGB"),
    ("icon.ico", magick("-resize", "16x16"), "RGBA", None),
]


def run_demo(tmp_path, source):
    # A copy of the script writes its outputs beside it, not into the tree.
    (tmp_path / "examples").mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "demo.py"), tmp_path / "examples")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(m.__file__))
    return subprocess.run([sys.executable, str(tmp_path / "examples" / "demo.py"), source], env=env,
                          capture_output=True, text=True, timeout=300)


def peer_pixels(path, opened, mode):
    """The file as OpenCV decodes it, in the working copy's band order; None
    where the peer reads no such file or a conversion has no single answer."""
    if opened == "CMYK" or path.endswith((".ico", ".tif", ".webp")):
        return None
    a = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if a is None:
        return None
    if a.dtype == np.uint16:  # 16 bits a sample onto 0..255
        a = np.floor(a.astype(np.float64) * 255 / 65535 + 0.5).astype(np.uint8)
    if a.ndim == 3:
        a = cv2.cvtColor(a, cv2.COLOR_BGRA2RGBA if a.shape[2] == 4 else cv2.COLOR_BGR2RGB)
    return a[..., [0, 3]] if mode == "LA" else a  # the peer gives grey and alpha as four bands


@needs_magick
@pytest.mark.parametrize("name, make, opened, line", INPUTS, ids=[i[0] for i in INPUTS])
def test_the_demo_takes_every_ordinary_file(tmp_path, name, make, opened, line):
    source = str(tmp_path / name)
    make(source)
    assert m.Image.open(source).mode == opened
    proc = run_demo(tmp_path, source)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    working = [l for l in lines if l.startswith("working copy: ")]
    assert working == ([] if line is None else ["working copy: " + line])
    assert any(l.startswith("input.png: ") and l.endswith("pixels identical") for l in lines)
    for out in ("resized.png", "thumbnail.png", "blurred.png", "sharpened.png", "unsharp.png",
                "mandelbrot-screen.png", "drawn.png"):
        assert (tmp_path / "out" / out).stat().st_size > 0
    copy = m.Image.open(str(tmp_path / "out" / "input.png"))
    assert copy.size == m.Image.open(source).size
    want = peer_pixels(source, opened, copy.mode)
    if want is not None:
        got = np.frombuffer(copy.tobytes_unpacked(), np.uint8).reshape(want.shape).copy()
        if copy.mode == "RGBA":  # a clear pixel's colour is nobody's business
            got[got[..., 3] == 0] = 0
            want[want[..., 3] == 0] = 0
        # 16-bit samples may round either way onto 8 bits.
        assert np.abs(got.astype(int) - want).max() <= (1 if "16" in name else 0)
