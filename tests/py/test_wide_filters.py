"""Filters on "I" (32-bit signed) and "I;16" samples: the values themselves,
never their byte lanes, against numpy and OpenCV on the same values."""
import cv2
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image

DTYPES = {"I": "<i4", "I;16": "<u2"}


def make(mode, arr):
    return Image.frombytes(mode, (arr.shape[1], arr.shape[0]), arr.astype(DTYPES[mode]).tobytes())


def values(im):
    a = np.frombuffer(im.tobytes_unpacked(), DTYPES[im.mode])
    return a.reshape(im.height, im.width).astype(np.int64)


def samples(mode, h, w, seed):
    rng = np.random.default_rng(seed)
    if mode == "I;16":
        return rng.integers(0, 65536, (h, w))
    a = rng.integers(-2**31, 2**31, (h, w))
    a.flat[:4] = [-2**31, 2**31 - 1, 0, -1]
    return a


def rank_reference(a, size, rank):
    half = size // 2
    p = np.pad(a, half, mode="edge")
    win = np.lib.stride_tricks.sliding_window_view(p, (size, size))
    return np.sort(win.reshape(a.shape + (size * size,)), axis=-1)[..., rank]


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("call, size, rank", [
    (lambda im: im.median_filter(3), 3, 4),
    (lambda im: im.median_filter(5), 5, 12),
    (lambda im: im.min_filter(3), 3, 0),
    (lambda im: im.max_filter(7), 7, 48),
    (lambda im: im.rank_filter(3, 2), 3, 2),
    (lambda im: im.rank_filter(9, 70), 9, 70),
    (lambda im: im.median_filter(1), 1, 0),
    (lambda im: im.median_filter(31), 31, 480),  # window larger than the image
])
def test_rank_filters_against_numpy(mode, call, size, rank):
    a = samples(mode, 13, 21, size)
    # Repeated values make ties and long runs.
    a[4:7, 5:12] = a[0, 0]
    out = call(make(mode, a))
    assert out.mode == mode
    assert np.array_equal(values(out), rank_reference(a, size, rank))


@pytest.mark.parametrize("ksize", [3, 5])
def test_median_of_16_bit_samples_against_opencv(ksize):
    a = samples("I;16", 40, 33, ksize).astype(np.uint16)
    ours = values(make("I;16", a).median_filter(ksize))
    # OpenCV repeats the edge the same way (BORDER_REPLICATE).
    assert np.array_equal(ours, cv2.medianBlur(a, ksize))


def mode_reference(a, radius):
    h, w = a.shape
    out = a.copy()
    for y in range(h):
        for x in range(w):
            win = a[max(y - radius, 0):y + radius + 1, max(x - radius, 0):x + radius + 1]
            vals, counts = np.unique(win, return_counts=True)
            best = counts.max()
            if best >= 3:
                out[y, x] = vals[np.argmax(counts)]  # the lowest of the most frequent
    return out


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("radius", [0, 1, 2, 5])
def test_mode_filter_against_numpy(mode, radius):
    rng = np.random.default_rng(radius)
    # Few distinct wide values, differing only above the low byte, so that a
    # filter reading byte lanes would see one value.
    base = np.array([0x100, 0x200, 0x300, 0x400]) * (1 if mode == "I;16" else -0x10000)
    a = base[rng.integers(0, 4, (11, 14))]
    out = make(mode, a).mode_filter(2 * radius + 1)
    assert out.mode == mode
    assert np.array_equal(values(out), mode_reference(a, radius))


# Kernels whose quotients and sums are exact in single precision, so the
# result is the exactly rounded sum.
KERNELS = [
    ("SHARPEN", (3, 3), [-2, -2, -2, -2, 32, -2, -2, -2, -2], 16, 0),
    ("EDGE_ENHANCE", (3, 3), [-1, -1, -1, -1, 10, -1, -1, -1, -1], 2, 0),
    ("FIND_EDGES", (3, 3), [-1, -1, -1, -1, 8, -1, -1, -1, -1], 1, 0),
    ("BLUR", (5, 5), [1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1],
     16, 0),
]


def kernel_reference(a, side, kernel, scale, offset):
    k = np.array(kernel, np.float64).reshape(side, side)[::-1] / scale  # first row weighs the bottom
    h, w = a.shape
    half = side // 2
    out = a.copy()
    win = np.lib.stride_tricks.sliding_window_view(a.astype(np.float64), (side, side))
    acc = (win * k).sum(axis=(-1, -2)) + offset + 0.5
    out[half:h - half, half:w - half] = np.clip(np.floor(acc), 0, 65535)
    return out


@pytest.mark.parametrize("name, size, kernel, scale, offset", KERNELS)
def test_16_bit_kernels_round_and_clamp(name, size, kernel, scale, offset):
    a = samples("I;16", 17, 23, 5)
    a[::4, ::3] = 65535  # sums above the top clamp
    a[1::5, ::2] = 0
    im = make("I;16", a)
    want = kernel_reference(a, size[0], kernel, scale, offset)
    assert np.array_equal(values(im.filter_name(name)), want)
    assert np.array_equal(values(im.kernel_filter(kernel, scale, offset, size)), want)


def test_16_bit_kernel_with_offset_and_small_images():
    a = samples("I;16", 9, 8, 6) // 4
    got = values(make("I;16", a).kernel_filter([0, 0, 0, 0, 1, 0, 0, 0, 0], 1, 1000.25, (3, 3)))
    assert np.array_equal(got, kernel_reference(a, 3, [0, 0, 0, 0, 1, 0, 0, 0, 0], 1, 1000.25))
    small = samples("I;16", 4, 7, 7)  # narrower than a 5x5 kernel: unchanged
    assert np.array_equal(values(make("I;16", small).filter_name("BLUR")), small)


def box_weights(radius):
    # The weights of a box pass: 24-bit fixed point with fractional edges.
    r = max(int(radius), 0)
    w = int(np.float32(16777216.0) / (np.float32(2.0) * np.float32(radius) + np.float32(1.0)))
    e = (16777216 - (2 * r + 1) * w) >> 1
    return r, w, e


def box_pass(a, radius, axis, mode):
    r, w, e = box_weights(radius)
    # 16-bit samples round as the 8-bit pass, over 2^24; "I" sums are
    # divided by the weights' own total, which may fall one short of it.
    total = 2**24 if mode == "I;16" else (2 * r + 1) * w + 2 * e
    a = np.moveaxis(a, axis, -1)
    n = a.shape[-1]
    p = np.concatenate([np.repeat(a[..., :1], r + 1, -1), a, np.repeat(a[..., -1:], r + 1, -1)], -1)
    c = np.concatenate([np.zeros(a.shape[:-1] + (1,), np.int64), np.cumsum(p, -1)], -1)
    # Window sums over [x - r, x + r] and the two items just outside it.
    idx = np.arange(n) + r + 1
    s = c[..., idx + r + 1] - c[..., idx - r]
    weighted = s * w + (p[..., idx - r - 1] + p[..., idx + r + 1]) * e
    out = (2 * weighted + total) // (2 * total)  # half up
    return np.moveaxis(out, -1, axis)


def box_reference(a, radii, passes, mode):
    for _ in range(passes):
        a = box_pass(a, radii[0], 1, mode)
    for _ in range(passes):
        a = box_pass(a, radii[1], 0, mode)
    return a


def extended_radius(sigma):
    v = sigma * sigma / 3.0
    n = np.floor((np.sqrt(12.0 * v + 1.0) - 1.0) * 0.5)
    return float(np.float32(n + ((n * (n + 1.0) - 3.0 * v) * (2.0 * n + 1.0)) /
                            ((v - (n + 1.0) ** 2) * 6.0)))


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("radius", [1, 2, 5, 7, 40])
def test_box_blur_against_numpy(mode, radius):
    a = samples(mode, 19, 26, radius)
    want = box_reference(a, (radius, radius), 1, mode)
    assert np.array_equal(values(make(mode, a).box_blur(radius)), want)


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("sigma", [0.5, 1.0, 2.0, 5.5])
def test_gaussian_blur_against_numpy(mode, sigma):
    a = samples(mode, 21, 18, int(sigma * 10))
    e = extended_radius(sigma)
    want = box_reference(a, (e, e), 3, mode)
    assert np.array_equal(values(make(mode, a).gaussian_blur(sigma)), want)


def test_i_blurs_above_2_24_against_numpy():
    # Values from 2^24 to the ends of the range, with fractional and integer
    # radii whose weights fall one short of 2^24 and ones that reach it.
    rng = np.random.default_rng(24)
    a = rng.choice([2**24, 2**24 + 1, 123456789, 2**31 - 1, 2**31 - 2, -2**31, -2**31 + 1,
                    -2**24 - 1], (13, 17))
    im = make("I", a)
    for call, radii, passes in [
            (lambda im: im.box_blur((0, 2)), (0, 2), 1),
            (lambda im: im.box_blur(1.3), (1.3, 1.3), 1),
            (lambda im: im.gaussian_blur(1), (extended_radius(1.0),) * 2, 3),
            (lambda im: im.gaussian_blur((1, 3)), (extended_radius(1.0), extended_radius(3.0)), 3)]:
        assert np.array_equal(values(call(im)), box_reference(a, radii, passes, "I"))


@pytest.mark.parametrize("value", [123456789, 2**31 - 1, -2**31, 2**24 + 1, 2**24 - 1, -7])
def test_i_blur_of_a_constant_is_that_constant(value):
    for size in ((4, 3), (70, 65)):  # at most 4096 pixels, and more
        im = Image.new("I", size, value)
        for out in (im.box_blur(1), im.box_blur((0, 2)), im.box_blur(3.7), im.gaussian_blur(1),
                    im.gaussian_blur(2), im.gaussian_blur((0.6, 4))):
            assert out.mode == "I"
            assert np.array_equal(values(out), np.full(size[::-1], value))


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("call", [
    lambda im: im.gaussian_blur(1.7),
    lambda im: im.box_blur(3),
    lambda im: im.median_filter(3),
    lambda im: im.rank_filter(5, 3),
    lambda im: im.mode_filter(5),
])
def test_byte_values_blur_as_the_8_bit_filters_do(mode, call):
    # Wide samples that fit a byte take the same rule as "L" samples.
    a = np.random.default_rng(3).integers(0, 256, (15, 22))
    a[3:8, 2:9] = 77
    wide = values(call(make(mode, a)))
    grey = call(Image.frombytes("L", (22, 15), a.astype(np.uint8).tobytes()))
    assert np.array_equal(wide, np.frombuffer(grey.tobytes_unpacked(), np.uint8).reshape(15, 22))


@pytest.mark.parametrize("mode", ["I", "I;16"])
@pytest.mark.parametrize("call", [
    lambda im: im.gaussian_blur(2),
    lambda im: im.box_blur(1),
    lambda im: im.median_filter(3),
    lambda im: im.max_filter(5),
    lambda im: im.mode_filter(3),
])
def test_vector_back_end_gives_the_cpu_bytes(backends, mode, call):
    a = samples(mode, 33, 40, 9)
    outs = []
    for simd in (False, True):
        backends(simd)
        outs.append(call(make(mode, a)).tobytes_unpacked())
    assert outs[0] == outs[1]


def test_mode_filter_keeps_the_16_bit_mode_text():
    a = np.full((5, 6), 0x1234)
    out = make("I;16", a).mode_filter(3)
    assert out.mode == "I;16" and np.array_equal(values(out), a)


def test_vector_back_end_gives_the_cpu_bytes_for_16_bit_kernels(backends):
    a = samples("I;16", 33, 40, 10)
    outs = []
    for simd in (False, True):
        backends(simd)
        outs.append(make("I;16", a).filter_name("SMOOTH").tobytes_unpacked())
    assert outs[0] == outs[1]


GPU_DIFFERENTIAL = """
    import hashlib, json
    import numpy as np
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = np.random.default_rng(3)
    images = {"I": ("<i4", rng.integers(-2**31, 2**31, (20, 24))),
              "I;16": ("<u2", rng.integers(0, 65536, (20, 24)))}
    calls = {"gaussian": lambda im: im.gaussian_blur(2), "box": lambda im: im.box_blur(1),
             "median": lambda im: im.median_filter(3), "rank": lambda im: im.rank_filter(3, 2),
             "smooth": lambda im: im.filter_name("SMOOTH"),
             "smooth_more": lambda im: im.filter_name("SMOOTH_MORE")}
    for mode, (dtype, a) in images.items():
        for name, call in calls.items():
            out = call(m.Image.frombytes(mode, (24, 20), a.astype(dtype).tobytes()))
            raw = out.tobytes_unpacked()
            t = m.take_pipeline_telemetry() or {}
            files = sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})
            m.set_gpu_shader_coverage(False)
            m.set_gpu_shader_coverage(True)
            print(json.dumps([mode, name, hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                              files]))
"""


def test_gpu_back_end_gives_the_cpu_bytes():
    from test_gpu_device import cpu_and_gpu
    cpu, gpu = cpu_and_gpu(GPU_DIFFERENTIAL)
    assert len(cpu) == len(gpu) == 12
    # Only "I" kernels have a proven GPU road, the 5x5 one on its own
    # shader; the rest stay on the CPU.
    shaders = {("I", "smooth"): ["filter_3x3.wgsl"], ("I", "smooth_more"): ["filter_5x5_i.wgsl"]}
    for c, g in zip(cpu, gpu):
        assert g[:3] == c[:3], g
        assert g[3] == ("gpu" if tuple(g[:2]) in shaders else "cpu"), g
        assert g[4] == shaders.get(tuple(g[:2]), []), g


@pytest.mark.parametrize("call", [
    lambda im: im.median_filter(3),
    lambda im: im.rank_filter(5, 20),
    lambda im: im.mode_filter(3),
    lambda im: im.gaussian_blur(1.5),
    lambda im: im.box_blur(2),
    lambda im: im.filter_name("SHARPEN"),
])
def test_big_endian_16_bit_samples_filter_as_their_values(call):
    a = samples("I;16", 14, 17, 8)
    a[2:6, 3:9] = 0x1234
    little = call(make("I;16", a))
    big = call(Image.frombytes("I;16B", (17, 14), a.astype(">u2").tobytes()))
    assert big.mode == "I;16B"
    assert np.array_equal(np.frombuffer(big.tobytes_unpacked(), ">u2").reshape(14, 17), values(little))
