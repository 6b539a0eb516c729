"""Every mode saved in every format: the file holds the image's own pixels,
read back by us and by a peer decoder, or the save is refused before
anything is written."""
import io
import os
import re
import shutil
import struct
import subprocess

import numpy as np
import pytest

from _core_parallel import Image

MODES = ["1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr",
         "HSV", "LAB", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"]
FORMATS = ["PNG", "JPEG", "WEBP", "GIF", "TIFF", "BMP", "ICO"]
EXTENSIONS = {"PNG": "png", "JPEG": "jpg", "WEBP": "webp", "GIF": "gif", "TIFF": "tif", "BMP": "bmp",
              "ICO": "ico"}
LOSSY = {"JPEG", "WEBP"}
QUANTISED = {"GIF"}  # exact up to 256 colours, but RGBA goes through the octree

# The pairs that write; every other pair is refused. A format without a
# way to mark palette-with-alpha, premultiplied, 32-bit or non-RGB colour
# samples refuses those modes; 16-bit grey is refused where it would be cut
# to 8 bits.
ALL = set(FORMATS)
WRITES = {
    "1": ALL, "L": ALL, "RGB": ALL, "RGBX": ALL,
    "RGBA": ALL - {"JPEG"},
    "LA": {"PNG", "WEBP", "TIFF", "ICO"},
    "P": {"PNG", "WEBP", "GIF", "BMP", "ICO"},
    "La": {"TIFF"}, "RGBa": {"TIFF"},
    "CMYK": {"JPEG", "TIFF", "WEBP"},
    "I": {"TIFF"}, "F": {"TIFF"},
    "I;16": {"PNG", "TIFF", "ICO"}, "I;16L": {"PNG", "TIFF", "ICO"}, "I;16B": {"PNG", "TIFF", "ICO"},
    "I;16N": {"PNG", "TIFF", "ICO"},
}
WIDE = {"I", "F", "I;16", "I;16L", "I;16B", "I;16N"}

W, H = 16, 8


def straight_rgba():
    """Smooth colour, alpha 255 except 4 x 4 blocks of 0 on a checkerboard."""
    y, x = np.mgrid[0:H, 0:W]
    a = np.where(((x // 4) + (y // 4)) % 2 == 0, 255, 0)
    return np.stack([x * 15, y * 30 + 10, 240 - x * 6 - y * 9, a], -1).astype(np.uint8)


def make(mode):
    px = straight_rgba()
    grey = px[..., 1]
    alpha = px[..., 3]
    if mode == "1":
        return Image.frombytes("1", (W, H), np.packbits(grey > 100, axis=1).tobytes())
    if mode == "L":
        return Image.frombytes(mode, (W, H), grey.tobytes())
    if mode in ("LA", "PA"):
        return Image.frombytes(mode, (W, H), np.stack([grey, alpha], -1).tobytes())
    if mode == "La":
        return Image.frombytes(mode, (W, H), np.stack([grey * (alpha // 255), alpha], -1).tobytes())
    if mode == "P":  # smooth enough for the lossy formats
        y, x = np.mgrid[0:H, 0:W]
        im = Image.frombytes("P", (W, H), (x * 8 + y).astype(np.uint8).tobytes())
        im.putpalette(bytes(v for i in range(256) for v in (i, 255 - i, i // 2)), "RGB")
        return im
    if mode in ("RGB", "YCbCr", "HSV", "LAB"):
        return Image.frombytes(mode, (W, H), px[..., :3].tobytes())
    if mode in ("RGBA", "CMYK"):
        return Image.frombytes(mode, (W, H), px.tobytes())
    if mode == "RGBa":
        pre = px.copy()
        pre[..., :3] = pre[..., :3] * (alpha[..., None] // 255)
        return Image.frombytes(mode, (W, H), pre.tobytes())
    if mode == "RGBX":  # the pad bytes are not pixels: they must not come back as alpha
        return Image.frombytes(mode, (W, H), px.tobytes())
    if mode == "I":
        v = (np.arange(W * H, dtype=np.int64) * 100003 - 6_000_000).astype("<i4")
        return Image.frombytes(mode, (W, H), v.tobytes())
    if mode == "F":
        return Image.frombytes(mode, (W, H), (np.arange(W * H, dtype="<f4") * -1.25 + 0.5).tobytes())
    v = (np.arange(W * H, dtype=np.uint32) * 517 % 65536).astype(">u2" if mode == "I;16B" else "<u2")
    return Image.frombytes(mode, (W, H), v.tobytes())


def values(im):
    """The pixels as numbers: RGBA for 8-bit modes, one sample for wide ones."""
    if im.mode == "La":  # alpha is 0 or 255 here, so premultiplied grey is straight
        la = np.frombuffer(im.tobytes_unpacked(), np.uint8).astype(int).reshape(H, W, 2)
        return la[..., [0, 0, 0, 1]]
    if im.mode in WIDE:
        kind = {"I": "<i4", "F": "<f4", "I;16B": ">u2"}.get(im.mode, "<u2")
        return np.frombuffer(im.tobytes_unpacked(), kind).astype(np.float64).reshape(H, W, 1)
    return np.frombuffer(im.convert("RGBA").tobytes_unpacked(), np.uint8).astype(int).reshape(H, W, 4)


def compare(got, want, fmt, mode):
    if want.shape[-1] == 1:
        assert np.array_equal(got, want)
        return
    seen = want[..., 3] != 0  # colour under alpha 0 carries no meaning
    if fmt == "BMP" and mode == "RGBA":  # our reader takes 32-bit rows as RGB
        want = want.copy()
        want[..., 3] = 255
    assert np.array_equal(got[..., 3], want[..., 3])
    diff = np.abs(got[..., :3] - want[..., :3])[seen]
    if fmt in LOSSY | QUANTISED:
        assert diff.mean() <= 8 and diff.max() <= 64, (diff.mean(), diff.max())
    else:
        assert diff.max() == 0


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("mode", MODES)
def test_every_mode_in_every_format(tmp_path, mode, fmt):
    im = make(mode)
    assert im.mode == mode
    path = tmp_path / ("out." + EXTENSIONS[fmt])
    if fmt not in WRITES.get(mode, ()):
        with pytest.raises(OSError) as info:
            im.save(str(path), None)
        assert info.value.args == ("cannot write mode %s as %s" % (mode, EXTENSIONS[fmt].upper()),)
        assert not path.exists()
        out = io.BytesIO()
        with pytest.raises(OSError) as info:
            im.save(out, fmt)
        assert info.value.args == ("cannot write mode %s as %s" % (mode, fmt),)
        assert out.getvalue() == b""
        return
    im.save(str(path), None)
    back = Image.open(str(path))
    assert back.size == (W, H)
    if mode in WIDE:
        assert back.mode == ("I;16" if mode.startswith("I;16") else mode)
    compare(values(back), values(im), fmt, mode)
    peer_check(path, back, mode, fmt)


def readme_save_table():
    """The README's table of the formats that write each mode."""
    names = {"WebP": "WEBP"}
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
        rows = [l.strip() for l in f if l.strip().startswith('| "')]
    table = {}
    for row in rows:
        modes, formats = [c.strip() for c in row.strip("|").split("|")]
        if formats == "every format":
            written = ALL
        elif formats.startswith("every format but "):
            written = ALL - {formats[len("every format but "):]}
        elif formats == "none":
            written = set()
        else:
            written = {names.get(n, n) for n in formats.split(", ")}
        for mode in re.findall(r'"([^"]+)"', modes):
            table[mode] = written
    return table


def test_the_readme_save_table_is_the_one_tested_here():
    assert readme_save_table() == {mode: WRITES.get(mode, set()) for mode in MODES}


def peer_check(path, back, mode, fmt):
    """A peer decoder reads the same pixels from the file that we read."""
    if shutil.which("convert") is None:
        return
    if mode in ("I", "F"):
        info = subprocess.run(["tiffinfo", str(path)], check=True, capture_output=True, text=True).stdout
        assert "Sample Format: %s" % ("signed integer" if mode == "I" else "IEEE floating point") in info
        return
    if mode in WIDE:
        raw = subprocess.run(["convert", str(path), "-depth", "16", "-endian", "MSB", "gray:-"], check=True,
                             capture_output=True).stdout
        assert np.array_equal(np.frombuffer(raw, ">u2").reshape(H, W, 1), values(back))
        return
    if back.mode == "CMYK":
        raw = subprocess.run(["convert", str(path), "-depth", "8", "cmyk:-"], check=True,
                             capture_output=True).stdout
        ours = np.frombuffer(back.tobytes_unpacked(), np.uint8).astype(int)
        diff = np.abs(np.frombuffer(raw, np.uint8).astype(int) - ours)
        assert diff.max() <= (1 if fmt in LOSSY else 0)
        return
    raw = subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], check=True,
                         capture_output=True).stdout
    peer = np.frombuffer(raw, np.uint8).astype(int).reshape(H, W, 4)
    ours = values(back)
    if fmt == "BMP" and mode == "RGBA":  # the peer keeps the alpha bytes we do not read
        peer = peer.copy()
        peer[..., 3] = 255
    if mode in ("La", "RGBa"):  # the peer un-premultiplies; alpha is 0 or 255 here
        assert np.array_equal(peer[..., 3], ours[..., 3])
        seen = ours[..., 3] != 0
        assert np.array_equal(peer[..., :3][seen], ours[..., :3][seen])
        return
    assert np.abs(peer - ours).max() <= (1 if fmt in LOSSY else 0)


def test_rgbx_pad_bytes_are_not_written_as_alpha():
    im = Image.frombytes("RGBX", (2, 1), bytes([1, 2, 3, 0, 4, 5, 6, 9]))
    out = io.BytesIO()
    im.save(out, "PNG")
    back = Image.open(io.BytesIO(out.getvalue()))
    assert (back.mode, back.tobytes_unpacked()) == ("RGB", bytes([1, 2, 3, 4, 5, 6]))


def test_premultiplied_modes_round_trip_through_tiff_as_associated_alpha(tmp_path):
    for mode, data in [("RGBa", bytes([100, 50, 25, 128, 0, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30, 40])),
                       ("La", bytes([100, 128, 0, 0, 255, 255, 30, 40]))]:
        im = Image.frombytes(mode, (2, 2), data)
        path = tmp_path / "a.tif"
        im.save(str(path), None)
        assert b"\x52\x01\x03\x00\x01\x00\x00\x00\x01\x00" in path.read_bytes()  # ExtraSamples = 1
        back = Image.open(str(path))
        assert (back.mode, back.tobytes_unpacked()) == (mode, data)
