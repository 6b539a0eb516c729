"""3x3 and 5x5 kernel filters on the vectorised back end: the CPU's bytes for
every kernel (inexact ones included, where an unfused order would land one
apart), the paths and counts the telemetry reports, and refusals that run on
the CPU."""
import math

import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import GUARD, on_both

Image = m.Image
BANDS = {"L": 1, "1": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "RGBa": 4,
         "RGBX": 4, "CMYK": 4}
BUILT_INS = ["BLUR", "CONTOUR", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES", "SHARPEN"]


def noise(mode, size, seed):
    data = np.random.default_rng(seed).integers(0, 256, size[0] * size[1] * BANDS[mode], dtype=np.uint8)
    if mode == "1":
        return Image.frombytes("L", size, data.tobytes()).convert("1")
    if mode == "PA":
        return Image.frombytes("LA", size, data.tobytes()).convert("PA")
    return Image.frombytes(mode, size, data.tobytes())


def i_image(values):
    h, w = values.shape
    return Image.frombytes("I", (w, h), values.astype("<i4").tobytes())


def only_op(t):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    [op] = t["operation_telemetry"]
    return op


SIZES = [(1, 1), (2, 3), (7, 5), (15, 3), (17, 5), (31, 1025), (33, 5), (1023, 3)]


@pytest.mark.parametrize("mode", list(BANDS))
@pytest.mark.parametrize("size", SIZES)
def test_exact_kernels_give_the_cpu_bytes(backends, mode, size):
    src = noise(mode, size, size[0] + size[1])
    calls = [lambda n=n: src.filter_name(n) for n in BUILT_INS]
    calls += [lambda: src.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
              lambda: src.kernel_filter([3, -1, 0, 2, 5, -2, 1, 0, -4], 4, -6, (3, 3)),
              lambda: src.kernel_filter([((i * 7) % 9) - 4 for i in range(25)], 8, 1, (5, 5))]
    for make in calls:
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu
        assert only_op(t)["path"] in ("vector", "native-copy", "scalar-control")


class Sharpen:
    name = "SHARPEN"

    def _apply(self, im):
        return im.filter_name(self.name)


def test_large_images_give_the_cpu_bytes(backends):
    for mode in ("L", "RGBA"):
        src = noise(mode, (1023, 1025), 3)
        for make in (lambda: src.filter(Sharpen), lambda: src.filter_name("BLUR"),
                     lambda: src.filter_name("EMBOSS")):
            cpu, simd, t = on_both(backends, make)
            assert simd == cpu
            assert only_op(t)["path"] == "vector"


@pytest.mark.parametrize("size", [(5, 5), (9, 5), (17, 7), (33, 6)])
def test_mode_i_with_power_of_two_coefficients(backends, size):
    rng = np.random.default_rng(size[0])
    values = rng.integers(-2**31, 2**31, size=(size[1], size[0]), dtype=np.int64)
    values[::2] = rng.integers(2**31 - 4096, 2**31, size=values[::2].shape)
    src = i_image(values)
    for make in (lambda: src.kernel_filter([0.5, 0, 0.25, 0, 1, 0, 0.125, 0, 2], 1, 0, (3, 3)),
                 lambda: src.kernel_filter([1] * 25, 32, 0, (5, 5)),
                 lambda: src.filter_name("EMBOSS")):
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu
        assert only_op(t)["path"] == "vector"


def unfused(arr, kernel, scale, offset):
    """The sums in float32 with one rounding per product and per sum: the
    order the reference does not take."""
    n = int(round(math.sqrt(len(kernel))))
    h_, w_ = arr.shape[:2]
    kf = np.float32(kernel) / np.float32(scale)
    m_ = n // 2
    a = arr.astype(np.float32)
    s = np.full(a[m_:h_ - m_, m_:w_ - m_].shape, np.float32(offset) + np.float32(0.5), np.float32)
    for r in range(n):
        row = a[2 * m_ - r:h_ - r]
        p = [row[:, j:w_ - 2 * m_ + j] for j in range(n)]
        c = kf[n * r:n * r + n]
        if n == 3:
            t = (p[0] * c[0] + p[1] * c[1]) + p[2] * c[2]
        else:
            t = p[1] * c[1] + p[0] * c[0]
            for j in range(2, 5):
                t = t + p[j] * c[j]
        s = s + t
    with np.errstate(invalid="ignore"):
        out = np.where(np.isnan(s) | (s <= 0), 0, np.where(s >= 255, 255, np.trunc(np.nan_to_num(s))))
    res = arr.copy()
    res[m_:h_ - m_, m_:w_ - m_] = out.astype(np.uint8)
    return res


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_inexact_kernels_give_the_cpu_bytes(backends, mode):
    c = BANDS[mode]
    arr = np.random.default_rng(c).integers(0, 256, (131, 97, c), dtype=np.uint8)
    src = Image.frombytes(mode, (97, 131), arr.tobytes())
    cases = [([1] * 9, 9, 0), ([1, 1, 1, 1, 5, 1, 1, 1, 1], 13, 0), ([0, -1, 0, -1, 10, -1, 0, -1, 0], 6, 0),
             ([1] * 6 + [5] * 3 + [1, 1, 5, 44, 5, 1, 1] + [5] * 3 + [1] * 6, 100, 0),
             ([0.3, -1.7, 0.1, 2.2, 1.05, -0.4, 0.9, 0.2, -1.1], 1.3, 0.7)]
    apart = 0
    for kernel, scale, offset in cases:
        size = (3, 3) if len(kernel) == 9 else (5, 5)
        cpu, simd, t = on_both(backends, lambda: src.kernel_filter(kernel, scale, offset, size))
        assert only_op(t)["path"] == "vector"
        assert simd == cpu
        apart += unfused(arr, kernel, scale, offset).tobytes() != cpu
    assert apart  # the cases hold sums where the order shows


def test_mode_i_blocks_and_single_pixels_give_the_cpu_values(backends):
    values = np.random.default_rng(2).integers(2**24, 2**24 + 2**21, size=(6, 9))
    src = i_image(values)
    cpu, simd, t = on_both(backends, lambda: src.kernel_filter([1] * 9, 9, 0, (3, 3)))
    op = only_op(t)
    assert (op["vector_block_count"], op["scalar_tail_count"]) == (4, 12)
    assert simd == cpu


@pytest.mark.parametrize("mode, size, kernel, path, blocks, tail", [
    ("L", (2, 50), [1] * 9, "native-copy", 7, 4),
    ("L", (4, 25), [1] * 25, "native-copy", 7, 4),
    ("L", (19, 6), [1, 2, 1, 0, 1, 0, 1, 2, 3], "vector", 4 * 3, 0),       # (h-2)·ceil(bpp(w-2)/8)
    ("RGB", (12, 7), [2] + [1] * 24, "vector", 3 * 3 * 1, 0),             # (h-4)·bpp·ceil((w-4)/8)
    ("LA", (13, 9), [2] + [1] * 24, "vector", 5 * 3, 0),                  # (h-4)·ceil(bpp(w-4)/8)
    ("L", (5, 5), [1] * 25, "vector", 0, 1),                              # the box kernel, one pixel
    ("L", (12, 6), [1] * 25, "vector", 2, 0),
])
def test_telemetry_counts(backends, mode, size, kernel, path, blocks, tail):
    src = noise(mode, size, 4)
    n = 3 if len(kernel) == 9 else 5
    scale = 25 if kernel == [1] * 25 else sum(kernel)
    cpu, simd, t = on_both(backends, lambda: src.kernel_filter(kernel, scale, 0, (n, n)))
    op = only_op(t)
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == (path, blocks, tail)
    if path == "native-copy":
        assert simd == src.tobytes_unpacked()


def test_uniform_images_take_the_shortcuts(backends):
    for size, kernel, scale, path in [((64, 64), [1, 1, 1, 1, 2, 1, 1, 1, 1], 8, "scalar-control"),
                                      ((64, 64), [1] * 9, 9, "native-copy"),
                                      ((65, 64), [1, 1, 1, 1, 2, 1, 1, 1, 1], 8, "vector"),
                                      ((256, 256), [1] * 25, 25, "native-copy")]:
        src = Image.new("RGB", size, (10, 200, 77))
        n = 3 if len(kernel) == 9 else 5
        cpu, simd, t = on_both(backends, lambda: src.kernel_filter(kernel, scale, 0, (n, n)))
        assert only_op(t)["path"] == path
        if path != "vector":
            assert simd == cpu
    src = i_image(np.full((6, 6), 12345))
    identity = [0] * 12 + [1] + [0] * 12
    cpu, simd, t = on_both(backends, lambda: src.kernel_filter(identity, 1, 0, (5, 5)))
    assert simd == cpu
    assert only_op(t)["path"] == "scalar-control"


def test_refusals_run_on_the_cpu(backends):
    nan, inf = float("nan"), float("inf")
    cases = [("Filter3x3", lambda: Image.new("LAB", (9, 9)).kernel_filter([1] * 9, 9, 0, (3, 3))),
             ("Filter3x3", lambda: noise("L", (9, 9), 1).kernel_filter([1] * 8 + [nan], 9, 0, (3, 3))),
             ("Filter5x5", lambda: noise("L", (9, 9), 1).kernel_filter([1] * 25, nan, 0, (5, 5))),
             ("Filter5x5", lambda: noise("RGB", (9, 9), 1).kernel_filter([1] * 25, inf, 0, (5, 5)))]
    for key, make in cases:
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu
        assert t["actual_backend"] == "cpu"
        assert t["fallback_reason"] == GUARD.format(key)
