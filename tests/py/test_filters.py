"""Filter methods of Image: mode rules, recorded operations, the eager
filters, and OpenCV as a peer on random 8-bit images."""
import io
import math

import cv2
import numpy as np
import pytest

import _core_parallel as core
from pngmake import png

Image = core.Image
CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def rand(h, w, c, seed, hi=256):
    shape = (h, w) if c == 1 else (h, w, c)
    return np.random.default_rng(seed).integers(0, hi, shape, dtype=np.uint8)


def image(arr, mode):
    return Image.frombytes(mode, (arr.shape[1], arr.shape[0]), arr.tobytes())


def pixels(im):
    c = CHANNELS[im.mode]
    shape = (im.height, im.width) if c == 1 else (im.height, im.width, c)
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(shape)


def blank(mode, size=(8, 6)):
    return Image.new(mode, size, 0)


WRONG, PALETTE = "image has wrong mode", "cannot filter palette images"


@pytest.mark.parametrize("mode,call,error", [
    ("P", lambda im: im.unsharp_mask(None, None, None), WRONG),
    ("P", lambda im: im.median_filter(3), PALETTE),
    ("P", lambda im: im.median_filter(4), PALETTE),
    ("P", lambda im: im.validate_filter("Mode"), None),
    ("P", lambda im: im.filter_name("blur"), PALETTE),
    ("PA", lambda im: im.gaussian_blur(), WRONG),
    ("PA", lambda im: im.box_blur(), None),
    ("PA", lambda im: im.validate_filter("Kernel"), None),
    ("F", lambda im: im.kernel_filter(None, None, 0, (3, 3)), WRONG),
    ("F", lambda im: im.filter_name("SMOOTH"), WRONG),
    ("F", lambda im: im.min_filter(3), None),
    ("F", lambda im: im.mode_filter(3), WRONG),
    ("I", lambda im: im.kernel_filter(None, None, 0, (3, 3)), None),
    ("I", lambda im: im.filter_name("SHARPEN"), None),
    ("I", lambda im: im.gaussian_blur(), None),
    ("I", lambda im: im.box_blur(1), None),
    ("I", lambda im: im.rank_filter(3, 4), None),
    ("I", lambda im: im.mode_filter(3), None),
    ("I;16", lambda im: im.validate_filter("Kernel"), None),
    ("I;16", lambda im: im.median_filter(3), None),
    ("I;16B", lambda im: im.filter_name("SHARPEN"), None),
    ("I;16", lambda im: im.unsharp_mask(2, 150, 3), WRONG),
    ("YCbCr", lambda im: im.unsharp_mask(2, 150, 3), WRONG),
    ("1", lambda im: im.validate_filter("GaussianBlur"), None),
])
def test_mode_rules(mode, call, error):
    im = blank(mode)
    if error is None:
        call(im)
    else:
        with pytest.raises(ValueError, match=f"^{error}$"):
            call(im)


@pytest.mark.parametrize("call,expected", [
    (lambda im: im.filter_name("EMBOSS"),
     ("Filter3x3", ((-1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0), 1.0, 128.0))),
    (lambda im: im.filter_name("SMOOTH_MORE"),
     ("Filter5x5", ((1.0,) * 6 + (5.0,) * 3 + (1.0, 1.0, 5.0, 44.0, 5.0, 1.0, 1.0) + (5.0,) * 3
                    + (1.0,) * 6, 100.0, 0.0))),
    (lambda im: im.kernel_filter(None, None, 0, (3, 3)), ("Filter3x3", ((1.0,) * 9, 9.0, 0.0))),
    (lambda im: im.kernel_filter([0.5] * 25, 2, 3, (5, 5)), ("Filter5x5", ((0.5,) * 25, 2.0, 3.0))),
    # A kernel summing to zero, and an explicit scale of 0, apply it undivided.
    (lambda im: im.kernel_filter([-1, -1, -1, -1, 8, -1, -1, -1, -1], None, 0, (3, 3)),
     ("Filter3x3", ((-1.0,) * 4 + (8.0,) + (-1.0,) * 4, 1.0, 0.0))),
    (lambda im: im.kernel_filter([1] * 9, 0, 0, (3, 3)), ("Filter3x3", ((1.0,) * 9, 1.0, 0.0))),
    (lambda im: im.box_blur(), ("BoxBlur", (2,))),
    (lambda im: im.box_blur(1.5), ("BoxBlurSeparable", (1.5, 1.5, 1))),
    (lambda im: im.box_blur((2, 3)), ("BoxBlurSeparable", (2.0, 3.0, 1))),
    (lambda im: im.rank_filter(3, 8), ("RankFilter", (3, 8))),
    (lambda im: im.rank_filter(None, None), ("RankFilter", (3, 0))),
    (lambda im: im.median_filter(None), ("MedianFilter", (3,))),
    (lambda im: im.median_filter(1), ("MedianFilter", (1,))),
    (lambda im: im.max_filter(5), ("MaxFilter", (5,))),
    (lambda im: im.gaussian_blur(), ("GaussianBlur", (2.0,))),
    (lambda im: im.gaussian_blur((1, 1)), ("GaussianBlur", (1.0,))),
    (lambda im: im.gaussian_blur((1, 2)), ("BoxBlurSeparable", (0.25, 1.375, 3))),
    (lambda im: im.gaussian_blur((0, -2)), ("BoxBlurSeparable", (0.0, 1.375, 3))),
])
def test_recorded_operations(call, expected):
    im = blank("RGB")
    assert core._last_op(call(im)) == expected
    assert core._last_op(im) is None


@pytest.mark.parametrize("call,exc,text", [
    (lambda im: im.filter_name("blur"), NotImplementedError, "Filter 'blur' not yet implemented"),
    (lambda im: im.kernel_filter([1] * 8, None, 0, (3, 3)), ValueError, "not enough coefficients in kernel"),
    (lambda im: im.kernel_filter([1] * 10, None, 0, (3, 3)), ValueError, "not enough coefficients in kernel"),
    (lambda im: im.kernel_filter(None, None, 0, (3, 5)), ValueError, "bad kernel size"),
    (lambda im: im.box_blur(-1), ValueError, "radius must be >= 0"),
    (lambda im: im.box_blur((1, math.nan)), ValueError, "radius must be >= 0"),
    (lambda im: im.rank_filter(3, 9), ValueError, "bad rank value"),
    (lambda im: im.rank_filter(4, 0), ValueError, "bad filter size"),
    (lambda im: im.rank_filter(-3, 0), ValueError, "bad kernel size"),
    (lambda im: im.rank_filter(3, -1), ValueError, "bad rank value"),
    (lambda im: im.rank_filter(2**32, 0), OverflowError, "Python int too large to convert to C ssize_t"),
    (lambda im: im.median_filter(0), ValueError, "bad filter size"),
    (lambda im: im.median_filter(65537), ValueError, "bad filter size"),
    (lambda im: im.median_filter(-1), ValueError, "bad kernel size"),
    (lambda im: im.gaussian_blur("x"), TypeError, "radius must be a number or a sequence of two numbers"),
    (lambda im: im.gaussian_blur((1, 2, 3)), TypeError, "argument 1 must be sequence of length 2, not 3"),
    (lambda im: im.mode_filter(2**32), OverflowError, "Python int too large to convert to C ssize_t"),
    (lambda im: im.unsharp_mask(2, 2**31, 3), OverflowError, "signed integer is greater than maximum"),
])
def test_refusals(call, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        call(blank("RGB"))


def test_filter_objects():
    class Sharpen:
        name = "SHARPEN"

        def _apply(self, im):
            return im.filter_name(self.name)

    class NoApply:
        pass

    im = blank("RGB")
    assert core._last_op(im.filter(Sharpen))[0] == "Filter3x3"
    assert core._last_op(im.filter(Sharpen()))[0] == "Filter3x3"
    with pytest.raises(TypeError, match="^filter argument should be ImageFilter.Filter instance or class$"):
        im.filter(NoApply)
    # Without a name the class name is checked: fine on "RGB", refused on "P".
    with pytest.raises(ValueError, match=f"^{PALETTE}$"):
        blank("P").filter(NoApply)


def test_eager_mode_filter():
    arr = rand(23, 19, 3, 1, hi=4)
    im = image(arr, "RGB")
    assert pixels(im.mode_filter(2)).tobytes() == pixels(im.mode_filter(3)).tobytes()
    # Model: the most frequent value of the clipped window, ties to the lower
    # value, used when it occurs at least three times. Size 9 windows take
    # the sliding histogram, size 5 ones are counted directly.
    for size in (5, 9):
        r = size // 2
        out = pixels(im.mode_filter(size))
        for y in range(23):
            for x in range(19):
                for c in range(3):
                    win = arr[max(0, y - r):y + r + 1, max(0, x - r):x + r + 1, c].ravel()
                    counts = np.bincount(win, minlength=256)
                    want = int(np.argmax(counts)) if counts.max() >= 3 else arr[y, x, c]
                    assert out[y, x, c] == want, (size, x, y, c)
    # No value three times in any window: unchanged.
    distinct = np.arange(64, dtype=np.uint8).reshape(8, 8)
    assert pixels(image(distinct, "L").mode_filter(3)).tobytes() == distinct.tobytes()
    assert pixels(image(distinct, "L").mode_filter(-5)).tobytes() == distinct.tobytes()


def test_eager_mode_filter_keeps_the_palette():
    im = image(rand(9, 7, 1, 2, hi=3), "L").convert("P")
    out = im.mode_filter(3)
    assert out.mode == "P"
    assert out.getpalette_with_input() == im.getpalette_with_input()


def unsharp_model(o, b, percent, threshold):
    o, b = o.astype(np.int64), b.astype(np.int64)
    d = o - b
    v = o + np.trunc(d * percent / 100).astype(np.int64)
    return np.where(np.abs(d) > threshold, np.clip(v, 0, 255), o).astype(np.uint8)


# The large size is blended through a table of every sample pair.
@pytest.mark.parametrize("h,w", [(40, 33), (480, 600)])
@pytest.mark.parametrize("mode,percent,threshold", [
    ("RGB", 150, 3), ("RGB", 150, -1), ("RGBA", 77, 0), ("L", 10**9, 2), ("LA", -300, 5)])
def test_unsharp_mask_per_sample_rule(mode, percent, threshold, h, w):
    arr = rand(h, w, CHANNELS[mode], 7)
    im = image(arr, mode)
    blurred = pixels(im.gaussian_blur(1.5))
    got = pixels(im.unsharp_mask(1.5, percent, threshold))
    assert got.tobytes() == unsharp_model(arr, blurred, percent, threshold).tobytes()


def test_unsharp_mask_defaults_and_identities():
    arr = rand(20, 30, 3, 8)
    im = image(arr, "RGB")
    assert pixels(im.unsharp_mask(None, None, None)).tobytes() == \
        pixels(im.unsharp_mask(2.0, 150, 3)).tobytes()
    assert pixels(im.unsharp_mask(2, 150, 255)).tobytes() == arr.tobytes()
    assert pixels(im.unsharp_mask(2, 0, 3)).tobytes() == arr.tobytes()


def test_sixteen_bit_colour_is_filtered_in_its_8_bit_layout():
    rng = np.random.default_rng(4)
    wide = rng.integers(0, 65536, (12, 10, 3), dtype=np.uint16)
    rows = [row.astype(">u2").tobytes() for row in wide]
    im = Image.open(io.BytesIO(png(10, 12, 2, rows, bit_depth=16)))
    assert im.mode == "RGB"
    ref = Image.frombytes("RGB", im.size, im.tobytes_unpacked())  # the image's own 8-bit form
    for call in (lambda i: i.box_blur(1), lambda i: i.median_filter(3),
                 lambda i: i.filter_name("SMOOTH"), lambda i: i.mode_filter(3),
                 lambda i: i.unsharp_mask(2, 150, 3)):
        assert pixels(call(im)).tobytes() == pixels(call(ref)).tobytes()


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_rank_filters_equal_opencv(mode):
    arr = rand(61, 47, CHANNELS[mode], 11)
    im = image(arr, mode)
    assert pixels(im.median_filter(3)).tobytes() == cv2.medianBlur(arr, 3).tobytes()
    for size in (3, 7):
        k = np.ones((size, size), np.uint8)
        assert pixels(im.min_filter(size)).tobytes() == \
            cv2.erode(arr, k, borderType=cv2.BORDER_REPLICATE).tobytes()
        assert pixels(im.max_filter(size)).tobytes() == \
            cv2.dilate(arr, k, borderType=cv2.BORDER_REPLICATE).tobytes()


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_box_blur_and_kernels_near_opencv(mode):
    arr = rand(52, 71, CHANNELS[mode], 12)
    im = image(arr, mode)
    for r in (1, 2, 4):
        peer = cv2.blur(arr, (2 * r + 1, 2 * r + 1), borderType=cv2.BORDER_REPLICATE)
        assert np.abs(pixels(im.box_blur(r)).astype(int) - peer).max() <= 1
    k = np.array([[1, 2, 0], [-1, 5, 1], [0, 3, -2]], np.float32)
    ours = pixels(im.kernel_filter(k.ravel().tolist(), 6, 10, (3, 3))).astype(int)
    peer = cv2.filter2D(arr, -1, k[::-1] / 6, delta=10).astype(int)
    assert np.abs(ours[1:-1, 1:-1] - peer[1:-1, 1:-1]).max() <= 1
    assert ours[0].tobytes() == arr[0].astype(int).tobytes()


def test_rank_filter_with_a_window_far_larger_than_the_image():
    arr = rand(30, 40, 1, 13)
    out = pixels(image(arr, "L").rank_filter(65535, 0))
    assert (out == arr.min()).all()
