"""The byte movers on the vectorised back end (flip, mirror, the seven
transposes, crop, crop border, expand, constant, duplicate, offset): the same
call with the CPU alone and with SIMD beside it gives the same bytes and
reports "simd"; what SIMD declines runs on the CPU with the same result."""
import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import on_both

Image = m.Image

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4,
         "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16B": 2, "I;16L": 2}
MODES = list(BYTES)
GREY16 = ["I;16", "I;16B", "I;16L"]
SIZES = [(w, h) for w in (1, 7, 15, 16, 17, 31, 33, 1023) for h in (1, 41)]
FILL = {"1": 1, "L": 77, "P": 5, "LA": (10, 40), "PA": (5, 40), "I": 7, "F": 7, "I;16": 300,
        "I;16B": 300, "I;16L": 300}


def noise(mode, size, seed):
    rng = np.random.default_rng(seed)
    w, h = size
    n = (w + 7) // 8 * h if mode == "1" else w * h * BYTES[mode]
    return Image.frombytes(mode, size, rng.integers(0, 256, size=n, dtype=np.uint8).tobytes())


def crop_box(w, h):
    left, upper = w // 3, h // 4
    return left, upper, max(left + 1, w - w // 5), h


def check(backends, key, mode, make, declined=lambda size: False):
    for seed, size in enumerate(SIZES):
        src = noise(mode, size, seed)
        cpu, simd, t = on_both(backends, lambda: make(src))
        assert simd == cpu, (mode, size)
        [op] = t["operation_telemetry"]
        assert op["operation"] == key
        if declined(size):
            assert t["actual_backend"] == "cpu", (mode, size)
        else:
            assert t["actual_backend"] == "simd" and t["fallback_reason"] is None, (mode, size)
            assert op["path"] == ("vector" if key == "Constant" else "native-copy")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("key, make", [("Flip", m.ops_flip), ("Mirror", m.ops_mirror)])
def test_flip_and_mirror(backends, key, make, mode):
    check(backends, key, mode, make)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("method", range(7))
def test_transposes(backends, method, mode):
    check(backends, "Transpose", mode, lambda im: im.transpose(method))


@pytest.mark.parametrize("mode", MODES)
def test_crop(backends, mode):
    check(backends, "Crop", mode, lambda im: im.crop(crop_box(*im.size)))


@pytest.mark.parametrize("mode", MODES)
def test_crop_border(backends, mode):
    check(backends, "CropBorder", mode, lambda im: m.ops_crop_border(im, min(im.size) // 3),
          lambda size: mode in GREY16)


@pytest.mark.parametrize("mode", MODES)
def test_expand(backends, mode):
    fill = FILL.get(mode, (10, 20, 30, 40)[:BYTES[mode]])
    check(backends, "Expand", mode, lambda im: m.ops_expand(im, 3, fill),
          lambda size: mode in GREY16 + ["I", "F"])


@pytest.mark.parametrize("mode", MODES)
def test_constant(backends, mode):
    check(backends, "Constant", mode, lambda im: m.chops_constant(im, 77))


@pytest.mark.parametrize("mode", MODES)
def test_duplicate(backends, mode):
    check(backends, "Duplicate", mode, m.chops_duplicate, lambda size: mode in GREY16)


@pytest.mark.parametrize("mode", [x for x in MODES if x not in GREY16])
def test_offset(backends, mode):
    check(backends, "Offset", mode, lambda im: m.chops_offset(im, 5, -3),
          lambda size: size[0] * size[1] * BYTES[mode] < 16)


@pytest.mark.parametrize("mode", GREY16)
def test_grey16_offset_moves_whole_samples(backends, mode):
    # Both back ends turn whole 16-bit samples.
    for seed, size in enumerate(SIZES):
        src = noise(mode, size, seed)
        cpu, got, t = on_both(backends, lambda: m.chops_offset(src, 5, -3))
        assert got == cpu, (mode, size)
        assert t["actual_backend"] == "simd"
        want = np.roll(np.frombuffer(src.tobytes_unpacked(), "<u2").reshape(size[1], size[0]),
                       (-3, 5), axis=(0, 1))
        assert got == want.tobytes(), (mode, size)


@pytest.mark.parametrize("mode, size, method", [
    ("RGBA", (1024, 1024), 2), ("RGBA", (1023, 1025), 4), ("RGB", (512, 684), 5),
    ("RGB", (512, 684), 6), ("L", (1500, 800), 2), ("LA", (700, 999), 4)])
def test_large_transposes(backends, mode, size, method):
    src = noise(mode, size, 1)
    cpu, simd, t = on_both(backends, lambda: src.transpose(method))
    assert simd == cpu
    assert t["actual_backend"] == "simd"


def test_empty_images(backends):
    src = noise("L", (0, 5), 1)
    for make in (m.ops_flip, m.ops_mirror, lambda im: im.transpose(2),
                 lambda im: m.chops_offset(im, 3, 3)):
        cpu, simd, t = on_both(backends, lambda: make(src))
        assert simd == cpu
