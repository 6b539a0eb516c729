"""Blurs and rank filters on the vectorised back end give the CPU's bytes,
report "simd" with the kernel's path, and the layouts and sizes the back end
does not take run on the CPU with the guard reason."""
import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import GUARD, on_both

Image = m.Image
BANDS = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "RGBa": 4,
         "RGBX": 4, "CMYK": 4}


def noise(mode, size, seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * BANDS[mode], dtype=np.uint8)
    if mode == "1":
        return Image.frombytes("L", size, data.tobytes()).convert("1")
    return Image.frombytes(mode, size, data.tobytes())


def floats(size, seed, specials=()):
    v = np.random.default_rng(seed).uniform(-50, 50, size[0] * size[1]).astype(np.float32)
    for i, x in specials:
        v[i] = x
    return Image.frombytes("F", size, v.tobytes())


def assert_simd(t, key, paths=("vector",)):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    [op] = t["operation_telemetry"]
    assert op["operation"] == key and op["path"] in paths


BLURS = [
    ("BoxBlur", lambda im: im.box_blur(1)), ("BoxBlur", lambda im: im.box_blur(2)),
    ("BoxBlur", lambda im: im.box_blur(7)), ("BoxBlur", lambda im: im.box_blur(40)),
    ("BoxBlur", lambda im: im.box_blur(1.5)), ("BoxBlur", lambda im: im.box_blur((1, 2.5))),
    ("BoxBlur", lambda im: im.box_blur((0, 2))), ("BoxBlur", lambda im: im.box_blur((2.25, 0))),
    ("GaussianBlur", lambda im: im.gaussian_blur(0.5)), ("GaussianBlur", lambda im: im.gaussian_blur(1)),
    ("GaussianBlur", lambda im: im.gaussian_blur(2)), ("GaussianBlur", lambda im: im.gaussian_blur(3)),
    ("GaussianBlur", lambda im: im.gaussian_blur(7.5)),
    ("BoxBlur", lambda im: im.gaussian_blur((1, 2))),
]


@pytest.mark.parametrize("size", [(1, 33), (17, 2), (33, 15), (1023, 3), (517, 509)])
@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "RGBa", "RGBX"])
def test_blurs_match_the_cpu(backends, mode, size):
    src = noise(mode, size, size[0])
    for key, blur in BLURS:
        cpu, simd, t = on_both(backends, lambda: blur(src))
        assert simd == cpu, (key, mode, size)
        assert_simd(t, key)


def test_negative_gaussian_radius_blurs_as_its_absolute_value(backends):
    src = noise("RGB", (31, 9), 1)
    cpu, simd, t = on_both(backends, lambda: src.gaussian_blur(-2))
    assert simd == cpu == src.gaussian_blur(2).tobytes_unpacked()
    assert_simd(t, "GaussianBlur")


RANKS = [
    ("MedianFilter", lambda im: im.median_filter(3)), ("MedianFilter", lambda im: im.median_filter(5)),
    ("MedianFilter", lambda im: im.median_filter(9)), ("MinFilter", lambda im: im.min_filter(3)),
    ("MaxFilter", lambda im: im.max_filter(3)), ("MaxFilter", lambda im: im.max_filter(17)),
    ("RankFilter", lambda im: im.rank_filter(3, 1)), ("RankFilter", lambda im: im.rank_filter(5, 12)),
    ("RankFilter", lambda im: im.rank_filter(15, 224)),
]


@pytest.mark.parametrize("size", [(1, 17), (33, 7), (300, 201)])
@pytest.mark.parametrize("mode", ["L", "1", "LA", "RGB", "HSV", "YCbCr", "RGBA", "RGBa", "CMYK"])
def test_rank_filters_match_the_cpu(backends, mode, size):
    src = noise(mode, size, size[1])
    for key, rank in RANKS:
        cpu, simd, t = on_both(backends, lambda: rank(src))
        assert simd == cpu, (key, mode, size)
        assert_simd(t, key)


def test_rank_filter_counts(backends):
    backends(True)
    for make, blocks in [(lambda: noise("RGB", (20, 10), 1).median_filter(3), 60),
                         (lambda: noise("L", (20, 10), 2).max_filter(5), 40),
                         (lambda: floats((9, 9), 3).rank_filter(3, 4), 18)]:
        make().tobytes_unpacked()
        [op] = m.take_pipeline_telemetry()["operation_telemetry"]
        assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("vector", blocks, 0)


NAN = float("nan")


@pytest.mark.parametrize("specials, path", [
    ((), "vector"),
    (((4, NAN), (20, -NAN)), "scalar-control"),
    (((3, 0.0), (9, -0.0), (30, 0.0)), "scalar-control"),
])
@pytest.mark.parametrize("size, rank", [(1, 0), (3, 4), (5, 0), (7, 48), (9, 40)])
def test_float_rank_filters_match_the_cpu(backends, specials, path, size, rank):
    src = floats((13, 11), size, specials)
    cpu, simd, t = on_both(backends, lambda: src.rank_filter(size, rank))
    assert simd == cpu
    assert_simd(t, "RankFilter", (path,))


def test_uniform_nan_image_is_returned_unchanged(backends):
    src = Image.frombytes("F", (8, 8), np.full(64, 0x7FC01234, np.uint32).tobytes())
    cpu, simd, t = on_both(backends, lambda: src.median_filter(3))
    assert simd == cpu == src.tobytes_unpacked()
    assert_simd(t, "MedianFilter", ("native-identity",))


@pytest.mark.parametrize("key, make", [
    ("MedianFilter", lambda: noise("L", (20, 9), 1).median_filter(17)),
    ("RankFilter", lambda: noise("RGB", (20, 9), 1).rank_filter(17, 3)),
    ("MedianFilter", lambda: floats((20, 9), 1).median_filter(11)),
    ("GaussianBlur", lambda: noise("CMYK", (20, 9), 1).gaussian_blur(2)),
    ("BoxBlur", lambda: noise("HSV", (20, 9), 1).box_blur(2)),
    ("BoxBlur", lambda: noise("YCbCr", (20, 9), 1).box_blur(1.5)),
    ("GaussianBlur", lambda: noise("1", (20, 9), 1).gaussian_blur(1)),
    ("BoxBlur", lambda: noise("L", (3, 5), 1).box_blur(0)),
])
def test_refusals_run_on_the_cpu(backends, key, make):
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["actual_backend"] == "cpu"
    assert t["fallback_reason"] == GUARD.format(key)


def test_a_maximum_of_size_17_stays_on_simd(backends):
    src = noise("RGBA", (40, 30), 5)
    cpu, simd, t = on_both(backends, lambda: src.max_filter(17))
    assert simd == cpu
    assert_simd(t, "MaxFilter")
