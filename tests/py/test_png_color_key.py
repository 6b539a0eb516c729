"""The colour key of a grey or RGB PNG (its tRNS chunk) is the image's
transparency: conversion to an alpha mode makes exactly the pixels equal to
the key transparent, compared at the file's own depth."""
import io
import shutil
import struct
import subprocess

import numpy as np
import pytest

import _core_parallel as m
from pngmake import png

Image = m.Image


def packed(values, depth):
    """One row of samples packed most significant bit first."""
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    bits = "".join(format(v, "0%db" % depth) for v in values)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


# (colour type, depth, samples per pixel for a 4 x 2 image, key, mode, the
# alpha the key gives). Sixteen-bit keys differ from some pixels in the low
# byte only: those stay opaque.
GREY16 = [0x1234, 0x1235, 0x0034, 0x1234, 0xFFFF, 0x1234, 0x0000, 0x1334]
RGB16 = [(0x0102, 0x0304, 0x0506), (0x0102, 0x0304, 0x0507), (0x01FF, 0x0304, 0x0506), (0, 0, 0)] * 2
CASES = {
    "grey1": (0, 1, [0, 1, 1, 0, 1, 0, 0, 1], [1], "1"),
    "grey2": (0, 2, [0, 1, 2, 3, 3, 2, 1, 0], [2], "L"),
    "grey4": (0, 4, [0, 5, 15, 5, 9, 5, 0, 1], [5], "L"),
    "grey8": (0, 8, [0, 7, 200, 7, 255, 6, 8, 7], [7], "L"),
    "grey16": (0, 16, GREY16, [0x1234], "I;16"),
    "rgb8": (2, 8, [(10, 20, 30), (10, 20, 31), (0, 0, 0), (10, 20, 30)] * 2, [10, 20, 30], "RGB"),
    "rgb16": (2, 16, RGB16, [0x0102, 0x0304, 0x0506], "RGBA"),
}


def keyed_png(color_type, depth, pixels, key):
    flat = [v for p in pixels for v in (p if isinstance(p, tuple) else (p,))]
    per_row = len(flat) // 2
    rows = [packed(flat[:per_row], depth), packed(flat[per_row:], depth)]
    trns = b"".join(struct.pack(">H", k) for k in key)
    return png(4, 2, color_type, rows, bit_depth=depth, trns=trns)


def expected_alpha(pixels, key):
    return np.array([0 if (p if isinstance(p, tuple) else (p,)) == tuple(key) else 255 for p in pixels],
                    np.uint8)


@pytest.mark.parametrize("name", CASES)
def test_key_is_the_images_transparency(name):
    color_type, depth, pixels, key, mode = CASES[name]
    im = Image.open(io.BytesIO(keyed_png(color_type, depth, pixels, key)))
    assert im.mode == mode
    assert im.has_transparency_data()
    alpha = expected_alpha(pixels, key)
    rgba = np.frombuffer(im.convert("RGBA").tobytes_unpacked(), np.uint8).reshape(-1, 4)
    assert rgba[:, 3].tolist() == alpha.tolist()
    if mode != "RGBA":
        # The colour is the plain conversion's; only alpha comes from the key.
        assert rgba[:, :3].tobytes() == im.convert("RGB").tobytes_unpacked()
        info = im.compatibility_info()["transparency"]
        scaled = key[0] * 255 // (2 ** depth - 1) if depth < 8 else key[0]
        assert info == (tuple(key) if color_type == 2 else scaled)
    if color_type == 0:
        la = np.frombuffer(im.convert("LA").tobytes_unpacked(), np.uint8).reshape(-1, 2)
        assert la[:, 1].tolist() == alpha.tolist()
    premultiplied = np.frombuffer(im.convert("RGBa").tobytes_unpacked(), np.uint8).reshape(-1, 4)
    assert (premultiplied[alpha == 0] == 0).all()
    # A crop keeps the file's mode and so its key.
    assert im.crop((0, 0, 2, 1)).convert("RGBA").tobytes_unpacked()[3::4] == bytes(alpha[:2])


@pytest.mark.skipif(not shutil.which("convert"), reason="ImageMagick is not installed")
@pytest.mark.parametrize("name", CASES)
def test_alpha_agrees_with_the_peer(tmp_path, name):
    color_type, depth, pixels, key, _ = CASES[name]
    path = tmp_path / "keyed.png"
    path.write_bytes(keyed_png(color_type, depth, pixels, key))
    peer = subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], capture_output=True,
                          check=True).stdout
    ours = Image.open(str(path)).convert("RGBA").tobytes_unpacked()
    assert ours[3::4] == peer[3::4]


@pytest.mark.parametrize("color_type,depth,pixels,trns", [
    (0, 4, [0, 5, 15, 5, 9, 5, 0, 1], b"\x00\x14"),   # 20 does not fit in 4 bits
    (0, 8, [0, 7, 200, 7, 255, 6, 8, 7], b"\x07"),    # one byte short
    (2, 8, [(1, 2, 3)] * 8, b"\x00\x01\x00\x02"),     # a grey-sized key on RGB
])
def test_keys_that_cannot_apply_leave_the_image_opaque(color_type, depth, pixels, trns):
    flat = [v for p in pixels for v in (p if isinstance(p, tuple) else (p,))]
    rows = [packed(flat[:len(flat) // 2], depth), packed(flat[len(flat) // 2:], depth)]
    im = Image.open(io.BytesIO(png(4, 2, color_type, rows, bit_depth=depth, trns=trns)))
    assert not im.has_transparency_data()
    assert set(im.convert("RGBA").tobytes_unpacked()[3::4]) == {255}
    assert "transparency" not in im.compatibility_info()


def test_key_is_dropped_once_the_mode_changes():
    im = Image.open(io.BytesIO(keyed_png(0, 8, CASES["grey8"][2], [7])))
    rgb = im.convert("RGB")
    assert not rgb.has_transparency_data()
    assert set(rgb.convert("RGBA").tobytes_unpacked()[3::4]) == {255}
