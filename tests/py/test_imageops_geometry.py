"""Image-ops geometry functions: size rules, filters, centering and colours."""
import math

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops
UNKNOWN = "Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), " \
          "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or " \
          "Image.Resampling.HAMMING (5)"


def img(w, h, mode="RGB"):
    return Image.new(mode, (w, h), 0)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: m.ops_contain(img(100, 50), (50, 50), "bicubic"), ValueError, UNKNOWN.format("bicubic")),
        (lambda: m.ops_contain(img(100, 50), (50, 50), 6), ValueError, UNKNOWN.format(6)),
        (lambda: m.ops_contain(img(100, 50), (0, 10), None), ValueError, "height and width must be > 0"),
        (lambda: m.ops_contain(img(100, 50), (10, 0), None), ZeroDivisionError, "division by zero"),
        (lambda: m.ops_cover(img(0, 0), (10, 10), None), ZeroDivisionError, "division by zero"),
        (lambda: m.ops_scale(img(5, 7), 0.5, "nothing"), ValueError, UNKNOWN.format("nothing")),
        (lambda: m.ops_scale(img(5, 7), 0.01, None), ValueError, "height and width must be > 0"),
        (lambda: m.ops_scale(img(5, 7), 0, None), ValueError, "the factor must be greater than 0"),
        (lambda: m.ops_scale(img(5, 7), math.inf, None), OverflowError, "cannot convert float infinity to integer"),
        (lambda: m.ops_scale(img(0, 5), math.inf, None), ValueError, "cannot convert float NaN to integer"),
        (lambda: m.ops_scale(img(5, 7), math.nan, None), ValueError, "cannot convert float NaN to integer"),
        (lambda: m.ops_fit(img(9, 9), (4, 4), None, 0, 0.5), TypeError, "cannot unpack non-iterable float object"),
        (lambda: m.ops_fit(img(9, 9), (4, 4), None, 0, None), TypeError, "cannot unpack non-iterable NoneType object"),
        (lambda: m.ops_fit(img(9, 9), (4, 4), None, 0, (0.1, 0.2, 0.3)), ValueError, "too many values to unpack (expected 2)"),
        (lambda: m.ops_fit(img(9, 9), (4, 4), None, 0, (0.1,)), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda: m.ops_fit(img(9, 0), (4, 4), None, 0, (0.5, 0.5)), ZeroDivisionError, "float division by zero"),
        (lambda: m.ops_pad(img(100, 50), (100, 100), None, None, (0.3,)), IndexError, "tuple index out of range"),
        (lambda: m.ops_pad(img(100, 50), (100, 100), None, None, 0.3), TypeError, "'float' object is not subscriptable"),
        (lambda: m.ops_pad(img(100, 50), (100, 100), None, 1.5, (0.5, 0.5)), TypeError, "color must be int or tuple"),
        (lambda: m.ops_pad(img(100, 50, "L"), (100, 100), None, (1, 2, 3), (0.5, 0.5)), TypeError,
         "color must be int or single-element tuple"),
        (lambda: m.ops_expand(img(4, 4), -1, 0), ValueError, "border must be int or 4-tuple"),
        (lambda: m.ops_expand(img(4, 4), [1, 2, 3, 4], 0), ValueError, "border must be int or 4-tuple"),
        (lambda: m.ops_expand(img(4, 4), 1, None), TypeError, "color must be int or tuple"),
        (lambda: m.ops_crop_border(img(5, 9), 3), ValueError, "Coordinate 'right' is less than 'left'"),
        (lambda: m.ops_crop_border(img(9, 5), 3), ValueError, "Coordinate 'lower' is less than 'upper'"),
        (lambda: m.ops_validate_deform_resample("Bilinear"), ValueError, UNKNOWN.format("Bilinear")),
        (lambda: m.ops_validate_deform_resample(6), ValueError, UNKNOWN.format(6)),
    ],
)
def test_refusals(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: m.ops_contain(img(100, 50), (50, 50), None), ("Contain",)),
        (lambda: m.ops_flip(img(2, 2)), ("Flip",)),
        (lambda: m.ops_mirror(img(2, 2)), ("Mirror",)),
        (lambda: m.ops_crop_border(img(5, 9), 2), ("CropBorder",)),
    ],
)
def test_records(call, expected):
    assert ops(call())[-1] == expected


def test_sizes_and_copies():
    assert m.ops_contain(img(100, 50), (50, 50), 3).size == (50, 25)
    assert m.ops_cover(img(100, 50), (50, 50), None).size == (100, 50)
    assert m.ops_scale(img(5, 7), 0.5, "bilinear").size == (2, 4)  # halves to even
    assert ops(m.ops_scale(img(5, 7), 1.0, "not a filter")) == []
    assert ops(m.ops_scale(img(0, 0), 2.0, None)) == []
    assert m.ops_fit(img(90, 30), (20, 20), None, 0.6, (0.3, 1.5)).size == (20, 20)
    assert ops(m.ops_pad(img(100, 50), (100, 50), None, "bad", "bad")) == []
    assert m.ops_pad(img(100, 50), (200, 100), None, 1.5, 0.3).size == (200, 100)
    assert m.ops_pad(img(100, 50), (100, 100), None, "red", (0.3, 2.0)).size == (100, 100)
    assert m.ops_expand(img(4, 4), (1, 2, 3, 4), "red").size == (12, 12)
    assert m.ops_validate_deform_resample(None) is None
    for ok in (0, 5, "nearest", "BILINEAR"):
        assert m.ops_validate_deform_resample(ok) is None


def test_pixels_equal_the_operation_they_record():
    rng = np.random.default_rng(25)
    a = rng.integers(0, 256, (6, 8, 3), np.uint8)
    im = Image.frombytes("RGB", (8, 6), a.tobytes())
    px = lambda x: np.frombuffer(x.tobytes_unpacked(), np.uint8).reshape(x.size[1], x.size[0], -1)
    assert np.array_equal(px(m.ops_flip(im)), a[::-1])
    assert np.array_equal(px(m.ops_mirror(im)), a[:, ::-1])
    assert np.array_equal(px(m.ops_crop_border(im, 2)), a[2:-2, 2:-2])
    expanded = px(m.ops_expand(im, 1, (9, 8, 7)))
    assert np.array_equal(expanded[1:-1, 1:-1], a) and expanded[0, 0].tolist() == [9, 8, 7]
    assert np.array_equal(px(m.ops_scale(im, 2.0, 0)), a.repeat(2, 0).repeat(2, 1))
    # The same pixels as the method that resizes to the computed size.
    assert px(m.ops_contain(im, (4, 4), 0)).tobytes() == im.resize((4, 3), 0).tobytes_unpacked()
    padded = px(m.ops_pad(im, (8, 8), 0, (1, 2, 3), (0.5, 0.5)))
    assert np.array_equal(padded[1:7], a) and padded[0, 0].tolist() == [1, 2, 3]
