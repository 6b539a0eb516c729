"""point, color3dlut and the colour-table module functions."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


def raw(mode, values, dtype):
    a = np.asarray(values, dtype)
    return Image.frombytes(mode, (a.size, 1), a.tobytes())


def values(im, dtype):
    return np.frombuffer(im.tobytes_unpacked(), dtype).tolist()


def test_string_input_refused_first():
    for mode in ("L", "F"):
        with pytest.raises(TypeError, match="^type str doesn't define __round__ method$"):
            Image.new(mode, (2, 2), 0).point("abc", "F")


def test_callable_byte_tables():
    doubled = list(range(0, 256, 2)) + [255] * 128
    l_op = ops(Image.new("L", (2, 2), 0).point(lambda v: v * 2))[-1]
    assert l_op == ("Eval", bytes(doubled))
    assert ops(Image.new("RGB", (2, 2), 0).point(lambda v: v * 2))[-1] == ("Eval", bytes(doubled * 3))
    half = ops(Image.new("L", (1, 1), 0).point(lambda v: v + 0.5))[-1][1]
    assert (half[0], half[1], half[2]) == (0, 2, 2)
    with pytest.raises(ValueError, match="^LUT function failed: AttributeError: 'str' object has no attribute '__round__'$"):
        Image.new("L", (1, 1), 0).point(lambda v: "x")

    class Odd:
        def __round__(self):
            return 2**40

    with pytest.raises(ValueError, match="^LUT function must return an integer$"):
        Image.new("L", (1, 1), 0).point(lambda v: Odd())


def test_byte_table_lengths_and_modes():
    rgb = Image.new("RGB", (2, 2), 0)
    with pytest.raises(ValueError, match="^wrong number of lut entries$"):
        rgb.point(list(range(256)))
    assert ops(rgb.point(list(range(256)) * 3))[-1][0] == "Eval"
    assert ops(Image.new("L", (1, 1), 0).point(bytes(range(256))))[-1] == ("Eval", bytes(range(256)))
    with pytest.raises(ValueError):
        Image.new("L", (1, 1), 0).point([256] * 256)
    with pytest.raises(ValueError, match="^point operation not supported for this mode$"):
        Image.new("I", (1, 1), 0).point(list(range(256)))
    # mode "F" only applies to "1", "L" and "P": here 0.5 must convert to a byte.
    with pytest.raises(TypeError):
        rgb.point([0.5] * 256, "F")


def test_float_table_to_f():
    f = Image.new("L", (2, 2), 7).point([0.5] * 256, "F")
    assert f.mode == "F" and values(f, "<f4") == [0.5] * 4
    f = Image.new("L", (1, 1), 3).point(lambda v: v / 4, "F")
    assert values(f, "<f4") == [0.75]
    with pytest.raises(ValueError, match="^wrong number of lut entries$"):
        Image.new("L", (1, 1), 3).point([0.5] * 255, "F")


@pytest.mark.parametrize(
    "mode, dtype, given, fn, expected",
    [
        ("I", "<i4", [0, 7, -4], lambda t: t * 2 + 10, [10, 24, 2]),
        ("I", "<i4", [2_000_000_000, -3], lambda t: t * 2, [2147483647, -6]),
        ("I", "<i4", [-3, 5], lambda t: t * 0.5, [-1, 2]),
        ("I;16", "<u2", [40000, 3], lambda t: t * 2 + 10, [65535, 16]),
        ("I;16", "<u2", [5, 9], lambda t: t * 0.5, [2, 4]),
        ("I;16", "<u2", [5, 9], lambda t: -t, [0, 0]),
        ("I;16B", ">u2", [5, 40000], lambda t: t * 0.5, [2, 20000]),
        ("F", "<f4", [1.5, -2.0], lambda t: t * 2 + 0.25, [3.25, -3.75]),
        ("F", "<f4", [1.5, -2.0], lambda t: 7, [7.0, 7.0]),
    ],
)
def test_point_transform(mode, dtype, given, fn, expected):
    out = raw(mode, given, dtype).point(fn)
    assert out.mode == mode
    assert values(out, dtype) == expected


def test_random_table_matches_cv2_lut():
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(24)
    pixels = rng.integers(0, 256, (37, 53, 3), np.uint8)
    table = rng.integers(0, 256, (3, 256), np.uint8)
    im = Image.frombytes("RGB", (53, 37), pixels.tobytes())
    ours = np.frombuffer(im.point(table.reshape(-1).tolist()).tobytes_unpacked(), np.uint8)
    peer = cv2.LUT(pixels, np.ascontiguousarray(table.T).reshape(256, 1, 3))
    assert np.array_equal(ours, peer.reshape(-1))


IDENTITY2 = [float(v) for k in (0, 1) for j in (0, 1) for i in (0, 1) for v in (i, j, k)]


def test_color3dlut_checks():
    rgb = Image.new("RGB", (2, 2), (10, 20, 30))
    for size in ((1, 2, 2), (66, 2, 2)):
        with pytest.raises(ValueError, match=r"^Size should be in \[2, 65\] range\.$"):
            rgb.color3dlut(size, IDENTITY2, None, None)
    with pytest.raises(ValueError, match=r"Table should be: 3x2x2x2\. Actual length: 25$"):
        rgb.color3dlut((2, 2, 2), IDENTITY2 + [0.0], None, None)
    four = [0.5] * 32
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        rgb.color3dlut((2, 2, 2), four, 4, None)
    assert rgb.color3dlut((2, 2, 2), four, 4, "RGBA").mode == "RGBA"
    with pytest.raises(ValueError, match="^cannot filter palette images$"):
        Image.new("P", (2, 2), 0).color3dlut((2, 2, 2), IDENTITY2, None, None)
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        Image.new("L", (2, 2), 0).color3dlut((2, 2, 2), IDENTITY2, None, None)
    with pytest.raises(ValueError, match="^unrecognized image mode$"):
        rgb.color3dlut((2, 2, 2), IDENTITY2, None, "HSV")
    with pytest.raises(TypeError, match="size"):
        rgb.color3dlut([2, 2, 2], IDENTITY2, None, None)
    recorded = ops(rgb.color3dlut((2, 2, 2), IDENTITY2, None, "RGBA"))
    assert recorded == [("Color3DLut", (2, 2, 2), 3, "RGB", "RGBA", IDENTITY2)]


@pytest.mark.parametrize("n", [2, 17, 33, 65])
def test_identity_tables_keep_rgb(n):
    rng = np.random.default_rng(n)
    pixels = rng.integers(0, 256, (9, 11, 3), np.uint8).tobytes()
    im = Image.frombytes("RGB", (11, 9), pixels)
    g = np.linspace(0.0, 1.0, n)
    table = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1)  # [b][g][r] -> (b, g, r)
    table = table[..., ::-1].reshape(-1).tolist()  # red axis fastest, values (r, g, b)
    assert im.color3dlut((n, n, n), table, None, None).tobytes_unpacked() == pixels


def test_three_channel_table_keeps_alpha_and_k():
    rgba = Image.frombytes("RGBA", (1, 1), bytes([10, 20, 30, 77]))
    assert rgba.color3dlut((2, 2, 2), IDENTITY2, None, None).tobytes_unpacked()[3] == 77
    cmyk = Image.frombytes("CMYK", (1, 1), bytes([10, 20, 30, 77]))
    assert cmyk.color3dlut((2, 2, 2), IDENTITY2, None, None).tobytes_unpacked()[3] == 77


@pytest.mark.parametrize(
    "size, expected",
    [(17, (17, 17, 17)), ([17], (17, 17, 17)), ((2, 33, 65), (2, 33, 65)), (2.9, (2, 2, 2))],
)
def test_check_size(size, expected):
    assert m.color3dlut_check_size(size) == expected


@pytest.mark.parametrize(
    "size, text",
    [
        (1, r"Size should be in \[2, 65\] range\."),
        (66, r"Size should be in \[2, 65\] range\."),
        ((17, 17), "Size should be either an integer or a tuple of three integers."),
        ("17", "Size should be either an integer or a tuple of three integers."),
    ],
)
def test_check_size_refusals(size, text):
    with pytest.raises(ValueError, match="^" + text + "$"):
        m.color3dlut_check_size(size)


def test_color3dlut_new():
    flat = [float(i) for i in range(24)]
    assert m.color3dlut_new(flat, (2, 2, 2)) == flat
    tuples = [tuple(flat[i:i + 3]) for i in range(0, 24, 3)]
    assert m.color3dlut_new(tuples, (2, 2, 2), 3, False) == flat
    with pytest.raises(ValueError, match=r"^The elements of the table should have a length of 3\.$"):
        m.color3dlut_new([t + (0.0,) for t in tuples], (2, 2, 2))
    with pytest.raises(ValueError, match=r"Table should be: 3x2x2x2\. Actual length: 23$"):
        m.color3dlut_new(flat[:23], (2, 2, 2))
    with pytest.raises(ValueError, match="^Only 3 or 4 output channels are supported$"):
        m.color3dlut_new([0.0] * 40, (2, 2, 2), 5)
    with pytest.raises(ValueError, match="^Table must be a sequence of floats or a sequence of tuples of floats.$"):
        m.color3dlut_new(["a"], (2, 2, 2))
    with pytest.raises(TypeError, match="copy_table"):
        m.color3dlut_new(flat, (2, 2, 2), 3, 1)
    assert m.color3dlut_new(flat, (2, 2, 2), 3, np.bool_(True)) == flat


def test_generate_order_and_errors():
    calls = []

    def record(*rgb):
        calls.append(rgb)
        return rgb

    table = m.color3dlut_generate((2, 2, 2), 3, record)
    assert calls[:3] == [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]
    assert calls[-1] == (1.0, 1.0, 1.0) and len(calls) == 8
    assert table == [v for c in calls for v in c]

    count = []

    def third_fails(*rgb):
        count.append(rgb)
        if len(count) == 3:
            raise KeyError("third")
        return rgb

    with pytest.raises(KeyError, match="third"):
        m.color3dlut_generate((2, 2, 2), 3, third_fails)
    assert len(count) == 3
    with pytest.raises(ValueError, match="^callback returned 4 values, expected 3$"):
        m.color3dlut_generate((2, 2, 2), 3, lambda r, g, b: (r, g, b, 1.0))
    with pytest.raises(ValueError, match="^Only 3 or 4 output channels are supported$"):
        m.color3dlut_generate((2, 2, 2), 2, record)


def test_transform():
    source = m.color3dlut_generate((2, 2, 2), 3, lambda r, g, b: (r, g, b))
    seen = []
    out, channels = m.color3dlut_transform(source, (2, 2, 2), 3, None, False,
                                           lambda *v: seen.append(v) or tuple(x * 2 for x in v))
    assert channels == 3 and seen[1] == (1.0, 0.0, 0.0) and out == [v * 2 for v in source]
    out, channels = m.color3dlut_transform(source, (2, 2, 2), 3, 4, True, lambda *v: v[3:] + (len(v),))
    assert channels == 4 and len(out) == 32 and out[4:8] == [1.0, 0.0, 0.0, 6.0]


def test_repr():
    assert m.color3dlut_repr("Color3DLUT", (2, 3, 4), 3, None) == "<Color3DLUT from Color3DLUT size=2x3x4 channels=3>"
    assert m.color3dlut_repr("Color3DLUT", (2, 3, 4), 3, "HSV").endswith(" channels=3 target_mode=HSV>")
