"""The chops_* module functions: operand mode classes, argument conversion,
what is recorded, and pixels computed on the region both images cover."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops

TWO_IMAGE = ["add", "subtract", "multiply", "screen", "darker", "lighter", "difference",
             "overlay", "hard_light", "soft_light", "add_modulo", "subtract_modulo"]
LOGICAL = ["logical_and", "logical_or", "logical_xor"]


def call(name, a, b):
    fn = getattr(m, "chops_" + name)
    return fn(a, b, 1.0, 0) if name in ("add", "subtract") else fn(a, b)


def noise(mode, size, seed):
    bands = {"1": 1, "L": 1, "RGB": 3}[mode]
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * bands, dtype=np.uint8)
    if mode == "1":
        im = Image.frombytes("L", size, data.tobytes()).convert("1")
        return im
    return Image.frombytes(mode, size, data.tobytes())


@pytest.mark.parametrize("mode1, mode2, error", [
    ("L", "P", None), ("L", "1", None), ("RGB", "YCbCr", None), ("RGB", "HSV", None),
    ("RGBA", "CMYK", None), ("LA", "PA", None),
    ("RGB", "RGBA", "images do not match"), ("L", "LA", "images do not match"),
    ("L", "I", "images do not match"),
    ("I", "L", "image has wrong mode"), ("F", "F", "image has wrong mode"),
])
def test_two_image_mode_classes(mode1, mode2, error):
    a, b = Image.new(mode1, (2, 2)), Image.new(mode2, (2, 2))
    for name in TWO_IMAGE:
        if error is None:
            r = call(name, a, b)
            assert r.mode == mode1 and r is not a
        else:
            with pytest.raises(ValueError, match=f"^{error}$"):
                call(name, a, b)
    assert ops(a) == [] and ops(b) == []


@pytest.mark.parametrize("mode1, mode2, ok", [
    ("1", "1", True), ("L", "L", False), ("L", "1", False), ("1", "L", False),
])
def test_logical_operations_need_two_bilevel_images(mode1, mode2, ok):
    a, b = Image.new(mode1, (2, 2)), Image.new(mode2, (2, 2))
    for name in LOGICAL:
        if ok:
            assert call(name, a, b).mode == "1"
        else:
            with pytest.raises(ValueError, match="^image has wrong mode$"):
                call(name, a, b)


@pytest.mark.parametrize("offset, exc, text", [
    (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    (2147483648, OverflowError, "signed integer is greater than maximum"),
    (-2147483649, OverflowError, "signed integer is less than minimum"),
    (2**63, OverflowError, "Python int too large to convert to C long"),
])
def test_offset_conversion(offset, exc, text):
    a = Image.new("L", (2, 2))
    for fn in (m.chops_add, m.chops_subtract):
        with pytest.raises(exc) as e:
            fn(a, a, 1.0, offset)
        assert str(e.value) == text


def test_recorded_payloads():
    a = Image.new("L", (3, 2), 7)
    assert ops(m.chops_add(a, a, 2, -2147483648)) == [("Add", 2.0, -2147483648.0)]
    assert ops(m.chops_subtract(a, a, 0.5, 3)) == [("Subtract", 0.5, 3.0)]
    assert ops(m.chops_offset(a, 5, None)) == [("Offset", 5, 5)]
    assert ops(m.chops_offset(a, -1, 4)) == [("Offset", -1, 4)]
    assert ops(m.chops_duplicate(a)) == [("Duplicate",)]
    assert ops(m.chops_invert(a)) == [("InvertChops",)]
    c = m.chops_constant(Image.new("RGB", (3, 2)), 255)
    assert ops(c) == [("Constant", 255)] and c.mode == "L" and c.size == (3, 2)
    assert ops(a) == [] and a.size == (3, 2)


@pytest.mark.parametrize("call_args, exc, text", [
    (("chops_constant", 256), OverflowError, "out of range integral type conversion attempted"),
    (("chops_constant", -1), OverflowError, "out of range integral type conversion attempted"),
    (("chops_constant", "x"), TypeError, "must be int, not str"),
    (("chops_offset", 5), TypeError, "missing required argument 'yoffset'"),
    (("chops_offset", 2**31, None), OverflowError, "'xoffset'"),
    (("chops_offset", 1, 2**31), OverflowError, "'yoffset'"),
])
def test_one_image_argument_errors(call_args, exc, text):
    name, *rest = call_args
    with pytest.raises(exc, match=text):
        getattr(m, name)(Image.new("L", (1, 1)), *rest)


def test_image_arguments_must_be_images():
    a = Image.new("L", (1, 1))
    with pytest.raises(TypeError, match="argument 'image2' must be Image, not int"):
        m.chops_multiply(a, 3)
    with pytest.raises(TypeError, match="argument 'scale'"):
        m.chops_add(a, a, "x", 0)
    # The same object may be both operands.
    assert m.chops_add(a, a, 1.0, 0).size == (1, 1)


@pytest.mark.parametrize("name", TWO_IMAGE + LOGICAL)
def test_mismatched_sizes_give_the_common_region(name):
    mode = "1" if name in LOGICAL else "RGB"
    a, b = noise(mode, (7, 3), 1), noise(mode, (4, 6), 2)
    got = call(name, a, b)
    assert got.size == (4, 3)
    want = call(name, a.crop((0, 0, 4, 3)), b.crop((0, 0, 4, 3)))
    assert got.tobytes_unpacked() == want.tobytes_unpacked()
    # And the other way round.
    assert call(name, b, a).size == (4, 3)


def test_add_pixels():
    a = Image.frombytes("L", (3, 1), bytes([10, 200, 0]))
    b = Image.frombytes("L", (3, 1), bytes([20, 100, 0]))
    assert m.chops_add(a, b, 2.0, 5).tobytes_unpacked() == bytes([20, 155, 5])
    assert m.chops_constant(a, 9).tobytes_unpacked() == bytes([9, 9, 9])
    assert m.chops_offset(a, 1, None).tobytes_unpacked() == bytes([0, 10, 200])
