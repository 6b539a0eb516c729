"""Image-ops tone functions: their checks, their order, and what they record."""
import math

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


def last(im):
    return ops(im)[-1]


@pytest.mark.parametrize(
    "call, mode, error, text",
    [
        (lambda im: m.ops_invert(im), "RGBA", OSError, "not supported for mode RGBA"),
        (lambda im: m.ops_invert(im), "P", NotImplementedError, "mode P support coming soon"),
        (lambda im: m.ops_equalize(im, None), "LA", OSError, "not supported for mode LA"),
        (lambda im: m.ops_autocontrast(im, None, None), "LA", OSError, "not supported for mode LA"),
        (lambda im: m.ops_autocontrast(im, 1, None), "P", NotImplementedError, "mode P support coming soon"),
        (lambda im: m.ops_solarize(im, 9), "I", OSError, "not supported for mode I"),
        (lambda im: m.ops_posterize(im, 3), "P", NotImplementedError, "mode P support coming soon"),
        (lambda im: m.ops_grayscale(im), "La", ValueError, "conversion from La to L not supported"),
        (lambda im: m.ops_colorize(im, "red", "blue", None, 0, 9, 255), "RGB", AssertionError, ""),
        # The mode is tested before the colours are parsed.
        (lambda im: m.ops_colorize(im, [1], 7, None, 0, 9, 255), "RGB", AssertionError, ""),
        (lambda im: m.ops_equalize(im, {}), "LA", AttributeError, "'dict' object has no attribute 'load'"),
        (lambda im: m.ops_autocontrast(im, 0, {}), "P", AttributeError, "'dict' object has no attribute 'load'"),
    ],
)
def test_refusals(call, mode, error, text):
    im = Image.new(mode, (3, 2), 0)
    with pytest.raises(error) as e:
        call(im)
    assert str(e.value) == text
    assert ops(im) == []


class Wrapper:
    """What the host package passes: its image object holding ours."""

    def __init__(self, inner):
        self._inner_image = inner


def test_masks():
    im = Image.new("L", (3, 2), 0)
    assert last(m.ops_equalize(im, Wrapper(Image.new("1", (3, 2), 0))))[0] == "Equalize"
    assert last(m.ops_equalize(Image.new("P", (3, 2), 0), None)) == ("Equalize",)
    # A bare native image is no wrapper.
    with pytest.raises(TypeError, match="^ops_equalize\\(\\) argument 'mask' must be an object holding an "
                                        "Image in '_inner_image', not Image"):
        m.ops_equalize(im, Image.new("1", (3, 2), 0))

    assert last(m.ops_autocontrast(im, None, Wrapper(Image.new("L", (3, 2), 1))))[0] == "Autocontrast"
    with pytest.raises(ValueError, match="^bad transparency mask$"):
        m.ops_equalize(im, Wrapper(Image.new("RGB", (3, 2), 0)))
    with pytest.raises(ValueError, match="^images do not match$"):
        m.ops_equalize(im, Wrapper(Image.new("L", (2, 2), 0)))
    with pytest.raises(AttributeError, match="^'Wrapper' object has no attribute 'load'$"):
        m.ops_equalize(im, Wrapper(3))


def test_recorded_operations():
    for mode in ("1", "I", "F", "RGB"):
        assert last(m.ops_invert(Image.new(mode, (2, 2), 0))) == ("Invert",)
    assert last(m.ops_grayscale(Image.new("LA", (2, 2), 0))) == ("Grayscale",)
    assert m.ops_grayscale(Image.new("RGB", (2, 2), 0)).mode == "L"
    assert last(m.ops_colorize(Image.new("L", (2, 2), 0), (1, 2, 3), "white", None, 10, 200, 20))[0] == "Colorize"
    with pytest.raises(AssertionError):
        m.ops_colorize(Image.new("L", (2, 2), 0), (1, 2, 3), "white", (4, 5, 6), 10, 200, 20)
    with pytest.raises(OverflowError, match="bits"):
        m.ops_posterize(Image.new("L", (2, 2), 0), 256)
    with pytest.raises(TypeError, match="image"):
        m.ops_invert("not an image")


@pytest.mark.parametrize(
    "threshold, expected",
    [(-5, ("Solarize",)), (0, ("Solarize",)), (127.2, ("Solarize",)), (math.nan, ("Solarize",)),
     (300, ("Eval", bytes(range(256)))), (255.5, ("Eval", bytes(range(256))))],
)
def test_solarize_threshold(threshold, expected):
    out = m.ops_solarize(Image.new("L", (2, 2), 0), threshold)
    assert last(out)[: len(expected)] == expected


def test_solarize_pixels_and_comparison_errors():
    data = bytes(range(0, 256, 16))
    im = Image.frombytes("L", (16, 1), data)
    expect = lambda t: bytes(v if v < t else 255 - v for v in data)
    assert m.ops_solarize(im, -5).tobytes_unpacked() == expect(0)
    assert m.ops_solarize(im, 127.2).tobytes_unpacked() == expect(128)
    assert m.ops_solarize(im, math.nan).tobytes_unpacked() == expect(0)
    # Anything not exactly int or float is compared with 0..255: a numpy float.
    assert m.ops_solarize(im, np.float64(100.5)).tobytes_unpacked() == expect(101)
    rgb = m.ops_solarize(Image.new("RGB", (1, 1), 0), np.int64(3))
    assert last(rgb) == ("Eval", bytes([255 - i if i >= 3 else i for i in range(256)] * 3))
    with pytest.raises(TypeError, match="'<' not supported"):
        m.ops_solarize(Image.new("P", (1, 1), 0), "x")


def test_posterize_bits():
    for bits, kept in ((0, 0x80), (3, 0xE0), (200, 0xFF)):
        out = m.ops_posterize(Image.frombytes("L", (1, 1), bytes([0xFF])), bits)
        assert out.tobytes_unpacked() == bytes([kept])


def test_parse_colorize_color():
    im = Image.new("L", (1, 1), 0)
    for good in ((255, 0, 0), (255, 0, 0, 128), "red"):
        m.ops_colorize(im, good, "white", None, 0, 128, 255)
    for bad, text in (([255, 0, 0], "color must be a color name or tuple"), (7, "'int' object is not subscriptable"),
                      ((1, 2), "color must be a color name or tuple"), ((1, 2, 256), "color must be a color name or tuple")):
        with pytest.raises(TypeError) as e:
            m.ops_colorize(im, bad, "white", None, 0, 128, 255)
        assert str(e.value) == text


def test_invert_and_grayscale_pixels_leave_the_argument_alone():
    data = bytes([0, 10, 200, 255, 30, 60])
    rgb = Image.frombytes("RGB", (2, 1), data)
    assert m.ops_invert(rgb).tobytes_unpacked() == bytes(255 - v for v in data)
    assert m.ops_grayscale(rgb).tobytes_unpacked() == rgb.convert("L").tobytes_unpacked()
    assert ops(rgb) == [] and rgb.mode == "RGB" and rgb.tobytes_unpacked() == data


# Sources that hold "L" as an explicit mode: computed at once, or loaded.
EXPLICIT_L = [
    ("unsharp mask", lambda im: im.unsharp_mask(1, 100, 0)),
    ("loaded", lambda im: (im.load(), im)[1]),
    ("gaussian blur", lambda im: im.gaussian_blur((1, 1))),
]


@pytest.mark.parametrize("name,make", EXPLICIT_L, ids=[c[0] for c in EXPLICIT_L])
def test_colorize_gives_rgb_whatever_mode_its_source_holds(name, make):
    src = make(Image.frombytes("L", (5, 3), bytes(range(0, 255, 17))))
    grey = np.frombuffer(src.tobytes_unpacked(), np.uint8)
    out = m.ops_colorize(src, "black", "white", None, 0, 128, 255)
    assert out.mode == "RGB" and out.getbands() == ("R", "G", "B")
    # Black to white maps every grey level onto itself in all three bands.
    assert out.tobytes_unpacked() == np.repeat(grey, 3).tobytes()
