"""Reduce, thumbnail, contain, cover, fit and pad on the vectorised back end:
identical bytes with the CPU alone and with SIMD beside it, the operation
answered by SIMD wherever the CPU's byte order allows it."""
import struct

import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import on_both

Image = m.Image

CHANNELS = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "RGBA": 4,
            "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4}
ALPHA = {"LA", "RGBA", "RGBa"}
BICUBIC, NEAREST, BILINEAR, LANCZOS = 3, 0, 2, 1


def image(mode, size, seed):
    rng = np.random.default_rng(seed)
    w, h = size
    if mode == "I":
        v = rng.integers(-(1 << 31), 1 << 31, size=w * h, dtype=np.int64)
        v[::5] = rng.integers(-70000, 70000, size=v[::5].size)
        return Image.frombytes("I", size, v.astype("<i4").tobytes())
    if mode == "F":
        v = (rng.standard_normal(w * h) * 1000).astype("<f4")
        return Image.frombytes("F", size, v.tobytes())
    c = CHANNELS[mode]
    data = rng.integers(0, 256, size=(h * w, c), dtype=np.uint8)
    if mode in ALPHA:
        runs = np.array([0] * 7 + [255] * 7 + [1, 2, 3] * 3, np.uint8)
        pick = rng.integers(0, 2, size=h * w).astype(bool)
        data[pick, c - 1] = np.resize(runs, pick.sum())
    if mode in ("1", "P"):
        return Image.frombytes("L", size, data.tobytes()).convert(mode)
    if mode == "PA":
        return Image.frombytes("LA", size, data.tobytes()).convert("PA")
    return Image.frombytes(mode, size, data.tobytes())


def ran_on_simd(t, key):
    return (t is not None and t["actual_backend"] == "simd" and
            [o["operation"] for o in t["operation_telemetry"]] == [key])


def thumbnail(im, size, f):
    im = im.copy()
    im.thumbnail(size, f)
    return im


SOURCES = [(1001, 800), (257, 129), (31, 17)]


def cases(mode, src):
    w, h = src.size
    return [
        ("Reduce", lambda: src.reduce(2, None)),
        ("Reduce", lambda: src.reduce(3, None)),
        ("Reduce", lambda: src.reduce((4, 1), None)),
        ("Reduce", lambda: src.reduce((5, 7), None)),
        ("Crop", lambda: src.reduce(2, (1, 2, w - 3, h - 1))),
        ("Thumbnail", lambda: thumbnail(src, (30, 15), BICUBIC)),
        ("Thumbnail", lambda: thumbnail(src, (100, 100), LANCZOS)),
        ("Thumbnail", lambda: thumbnail(src, (61, 1000), NEAREST)),
        ("Contain", lambda: m.ops_contain(src, (40, 40), BICUBIC)),
        ("Contain", lambda: m.ops_contain(src, (70, 23), None)),
        ("Cover", lambda: m.ops_cover(src, (40, 40), BILINEAR)),
        ("Cover", lambda: m.ops_cover(src, (9, 50), None)),
        ("Fit", lambda: m.ops_fit(src, (50, 50), BICUBIC, 0, (0.5, 0.5))),
        ("Fit", lambda: m.ops_fit(src, (13, 40), None, 0.1, (0.2, 0.9))),
        ("Fit", lambda: m.ops_fit(src, (w // 2, h // 2), NEAREST, 0, (0, 0))),
        ("Pad", lambda: m.ops_pad(src, (60, 60), BICUBIC, None, (0.5, 0.5))),
        ("Pad", lambda: m.ops_pad(src, (31, 90), None, 0x11223344, (0.3, 0.7))),
        ("Pad", lambda: m.ops_pad(src, (w, h + 5), NEAREST, 0x80, (0.5, 1.0))),
    ]


@pytest.mark.parametrize("mode", list(CHANNELS))
def test_matches_the_cpu(backends, mode):
    counts = {}
    for seed, size in enumerate(SOURCES):
        src = image(mode, size, seed)
        for key, run in cases(mode, src):
            try:
                cpu, simd, t = on_both(backends, run)
            except (ValueError, ZeroDivisionError) as e:
                backends(False)
                with pytest.raises(type(e)):
                    run().tobytes_unpacked()
                continue
            assert simd == cpu, (mode, size, key)
            counts[key] = counts.get(key, 0) + ran_on_simd(t, key)
    # Every operation runs vectorised somewhere for the plain byte layouts.
    if mode in ("L", "LA", "RGB", "RGBA", "CMYK"):
        assert all(counts[k] > 0 for k in counts if k != "Crop"), counts


# Fits and pads the vectorised back end answers without resampling: a source
# of no width (an "F" one through the float box resize), and a pad whose
# fitted size is the source's own.
@pytest.mark.parametrize("mode, size, run", [
    ("F", (0, 4), lambda im: m.ops_fit(im, (3, 5), BILINEAR, 0, (0.5, 0.5))),
    ("F", (0, 4), lambda im: m.ops_fit(im, (0, 4), NEAREST, 0, (0.5, 0.5))),
    ("F", (0, 2), lambda im: m.ops_fit(im, (6, 2), BICUBIC, 0.25, (0, 1))),
    ("L", (0, 4), lambda im: m.ops_fit(im, (5, 4), BICUBIC, 0, (0.5, 0.5))),
    ("L", (4, 2), lambda im: m.ops_pad(im, (4, 4), BICUBIC, None, (0.5, 0.5))),
    ("L", (4, 3), lambda im: m.ops_pad(im, (4, 6), BILINEAR, 0x40, (0.5, 0.5))),
    ("L", (2, 4), lambda im: m.ops_pad(im, (4, 4), BICUBIC, None, (0, 0))),
    ("RGB", (3, 1), lambda im: m.ops_pad(im, (3, 3), LANCZOS, 0x112233, (0.5, 1))),
    ("LA", (1, 3), lambda im: m.ops_pad(im, (2, 3), BILINEAR, None, (1, 0.5))),
])
def test_fits_and_pads_without_resampling_run_on_simd(backends, mode, size, run):
    src = image(mode, size, 3)
    cpu, simd, t = on_both(backends, lambda: run(src))
    assert simd == cpu
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None


# A fit of a source of no width is zeros of the target's size, written in
# whole 16-byte blocks with one partial block as the tail.
@pytest.mark.parametrize("mode, target, blocks, tail", [
    ("L", (5, 4), 1, 1), ("RGB", (7, 3), 3, 1), ("RGBA", (4, 2), 2, 0), ("LA", (3, 2), 0, 1)])
def test_zero_width_fit_counts(backends, mode, target, blocks, tail):
    src = image(mode, (0, target[1]), 4)
    cpu, simd, t = on_both(backends, lambda: m.ops_fit(src, target, BILINEAR, 0, (0.5, 0.5)))
    assert simd == cpu == bytes(target[0] * target[1] * CHANNELS[mode])
    [op] = t["operation_telemetry"]
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("vector", blocks, tail)
