"""Resize on the vectorised back end: every 8-bit layout with every filter
gives the CPU's bytes and reports "simd"; what it does not take yet runs on
the CPU with the same result."""
import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import on_both

Image = m.Image

CHANNELS = {"1": 1, "L": 1, "P": 1, "LA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4,
            "RGBa": 4, "RGBX": 4, "CMYK": 4}
ALPHA = {"LA", "RGBA", "RGBa"}
FILTERS = {"NEAREST": 0, "LANCZOS": 1, "BILINEAR": 2, "BICUBIC": 3, "BOX": 4, "HAMMING": 5}
SIZES = [((1, 1), (7, 3)), ((17, 5), (1023, 2)), ((1023, 2), (7, 1)), ((61, 47), (23, 71)),
         ((47, 61), (88, 19)), ((100, 3), (13, 5))]


def image(mode, size, seed):
    """Random bytes; alpha in runs of 0, 255 and 1 to 3 beside random values."""
    rng = np.random.default_rng(seed)
    w, h = size
    c = CHANNELS[mode]
    data = rng.integers(0, 256, size=(h * w, c), dtype=np.uint8)
    if mode in ALPHA:
        runs = np.array([0] * 7 + [255] * 7 + [1, 2, 3] * 3, np.uint8)
        pick = rng.integers(0, 2, size=h * w).astype(bool)
        data[pick, c - 1] = np.resize(runs, pick.sum())
    if mode in ("1", "P"):
        return Image.frombytes("L", size, data.tobytes()).convert(mode)
    return Image.frombytes(mode, size, data.tobytes())


def simd_resize(t):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    [op] = t["operation_telemetry"]
    assert op["operation"] == "Resize"
    return op


@pytest.mark.parametrize("mode", list(CHANNELS))
@pytest.mark.parametrize("name", list(FILTERS))
def test_resize_matches_the_cpu(backends, mode, name):
    for seed, (src_size, size) in enumerate(SIZES):
        src = image(mode, src_size, seed)
        cpu, simd, t = on_both(backends, lambda: src.resize(size, FILTERS[name]))
        assert simd == cpu, (mode, name, src_size, size)
        op = simd_resize(t)
        assert op["path"] in ("vector", "native-zero-fill"), op


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_checkerboard_overshoot(backends, mode, name):
    # 0/255 squares: the negative lobes clamp at both ends.
    board = (np.indices((40, 40)).sum(axis=0) // 3 % 2 * 255).astype(np.uint8)
    data = np.repeat(board[:, :, None], CHANNELS[mode], axis=2)
    src = Image.frombytes(mode, (40, 40), data.tobytes())
    for size in [(17, 23), (97, 61)]:
        cpu, simd, t = on_both(backends, lambda: src.resize(size, FILTERS[name]))
        assert simd == cpu, (mode, name, size)
        simd_resize(t)


def test_same_size_is_a_copy(backends):
    src = image("RGBA", (31, 7), 3)
    cpu, simd, t = on_both(backends, lambda: src.resize((31, 7), FILTERS["BICUBIC"]))
    assert simd == cpu == src.tobytes_unpacked()
    assert simd_resize(t)["path"] == "native-copy"


GREY16 = ["I;16", "I;16L", "I;16B", "I;16N"]


def grey16(mode, size, seed):
    rng = np.random.default_rng(seed)
    v = rng.integers(0, 65536, size=size[0] * size[1], dtype=np.uint16)
    v[::7] = 65535  # steps to overshoot
    v[3::7] = 0
    return Image.frombytes(mode, size, v.astype(">u2" if mode == "I;16B" else "<u2").tobytes())


@pytest.mark.parametrize("mode", GREY16)
@pytest.mark.parametrize("name", list(FILTERS))
def test_grey16_matches_the_cpu(backends, mode, name):
    for seed, (src_size, size) in enumerate(SIZES):
        src = grey16(mode, src_size, seed)
        cpu, simd, t = on_both(backends, lambda: src.resize(size, FILTERS[name]))
        assert simd == cpu, (mode, name, src_size, size)
        assert simd_resize(t)["path"] == "vector"


@pytest.mark.parametrize("mode", ["RGBA", "LA", "RGB", "P", "1", "I;16", "CMYK", "F", "I"])
@pytest.mark.parametrize("factor", [0.5, 1.5, 0.37])
def test_scale_matches_the_cpu(backends, mode, factor):
    src = (grey16(mode, (37, 23), 4) if mode in GREY16 else words(mode, (37, 23), 4)
           if mode in ("F", "I") else image(mode, (37, 23), 4))
    for name in FILTERS:
        cpu, simd, t = on_both(backends, lambda: m.ops_scale(src, factor, FILTERS[name]))
        assert simd == cpu, (mode, factor, name)
        assert t["actual_backend"] == "simd"
        assert t["operation_telemetry"][0]["operation"] == "Scale"


def words(mode, size, seed):
    rng = np.random.default_rng(seed)
    n = size[0] * size[1]
    if mode == "F":
        v = rng.normal(0, 1000, n).astype("<f4")
        v[::11] = -0.0
        return Image.frombytes(mode, size, v.tobytes())
    v = rng.integers(-2**31, 2**31, n, dtype=np.int64)
    v[::5] = 2**31 - 1  # steps across the whole range
    v[2::5] = -2**31
    return Image.frombytes(mode, size, v.astype("<i4").tobytes())


@pytest.mark.parametrize("mode", ["F", "I"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_float_and_integer_samples_match_the_cpu(backends, mode, name):
    sizes = SIZES + [((10, 1000), (20, 500)), ((9, 4), (9, 7)), ((9, 4), (5, 4))]
    for seed, (src_size, size) in enumerate(sizes):
        src = words(mode, src_size, seed)
        cpu, simd, t = on_both(backends, lambda: src.resize(size, FILTERS[name]))
        assert simd == cpu, (mode, name, src_size, size)
        assert simd_resize(t)["path"] == "vector"


def test_float_nearest_keeps_every_bit_pattern(backends):
    v = np.array([np.nan, -0.0, np.inf, -np.inf, 1.5, -2.25] * 4, "<f4").view("<u4")
    v[0] = 0x7FC01234  # a NaN payload
    src = Image.frombytes("F", (6, 4), v.tobytes())
    for name in FILTERS:
        cpu, simd, t = on_both(backends, lambda: src.resize((11, 3), FILTERS[name]))
        assert simd == cpu, name
        simd_resize(t)


BOXES = [((40, 30), (0, 0, 40, 30), (17, 9)),      # whole box
         ((40, 30), (3, 4, 23, 14), (20, 10)),     # one to one: a crop unless premultiplied
         ((40, 30), (2.5, 1.25, 37.75, 29.5), (13, 21)),
         ((40, 30), (0, 3.5, 40, 20), (40, 7)),    # one axis
         ((40, 30), (0.1, 0, 40, 30), (40, 30)),   # fractional edge at the source size
         ((31, 17), (5, 2, 6, 9), (3, 40))]


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "P", "1", "F", "I"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_boxed_resize_matches_the_cpu(backends, mode, name):
    for seed, (src_size, box, size) in enumerate(BOXES):
        src = words(mode, src_size, seed) if mode in ("F", "I") else image(mode, src_size, seed)
        cpu, simd, t = on_both(backends, lambda: src.resize(size, FILTERS[name], box))
        assert simd == cpu, (mode, name, box, size)
        # The front answers some boxes without a pipeline, and sends palette
        # and bilevel images nearest; a filtered "I" box stays on the CPU.
        if t is not None and not (mode == "I" and name != "NEAREST" and box != (0, 0, *src_size)):
            assert t["actual_backend"] == "simd", (mode, name, box)


def test_box_paths(backends):
    src = image("RGB", (120, 80), 1)
    cpu, simd, t = on_both(backends, lambda: src.resize((100, 50), FILTERS["BICUBIC"], (10, 20, 110, 70)))
    assert simd == cpu and simd_resize(t)["path"] == "native-crop"
    rgba = image("RGBA", (120, 80), 1)
    cpu, simd, t = on_both(backends, lambda: rgba.resize((100, 50), FILTERS["BICUBIC"], (10, 20, 110, 70)))
    assert simd == cpu and simd_resize(t)["path"] == "vector"


def test_tall_boxes_stay_on_the_cpu_and_empty_grey16_does_not(backends):
    tall = image("L", (10, 3000), 5)
    cpu, simd, t = on_both(backends, lambda: tall.resize((5, 100), FILTERS["BILINEAR"]))
    assert simd == cpu and t["actual_backend"] == "cpu"
    empty = Image.new("I;16", (4, 0))
    cpu, simd, t = on_both(backends, lambda: empty.resize((3, 2), FILTERS["BILINEAR"]))
    assert simd == cpu == bytes(12) and t["actual_backend"] == "simd"
