import struct
import subprocess
import sys
import os

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
hooks = pytest.mark.skipif(not hasattr(m, "_with_hold"), reason="module built without test hooks")


def new(mode, size=(2, 2), color=0):
    return Image.new(mode, size, color)


def frombytes(mode, size, data):
    return Image.frombytes(mode, size, bytes(data))


# ---- single pixel values ----

@pytest.mark.parametrize("mode,value,expected", [
    ("RGB", 2151686160, (16, 32, 64)),
    ("RGB", (1, 2, 3), (1, 2, 3)),
    ("RGB", (5,), (5, 0, 0)),
    ("L", (7,), 7),
    ("L", 300, 255),
    ("L", -5, 0),
    ("I;16", 70000, 4464),
    ("I", -2, -2),
    ("LA", (10, 20), (10, 20)),
    ("LAB", (50, 0, 0), (50, 0, 0)),
    ("RGBA", (1, 2, 3), (1, 2, 3, 255)),
])
def test_putpixel_values_read_back(mode, value, expected):
    im = new(mode)
    im.putpixel_mode((1, 0), value)
    assert im.getpixel_formatted((1, 0)) == expected
    assert im.getpixel_formatted((0, 0)) != expected or expected == 0


def test_putpixel_float_is_single_precision():
    im = new("F")
    im.putpixel_mode((0, 1), 2.9)
    assert im.getpixel_formatted((0, 1)) == struct.unpack("<f", struct.pack("<f", 2.9))[0]


def test_putpixel_lab_records_offset_samples():
    # Stored samples are the written ones plus 128 in the colour bands.
    im = new("LAB")
    im.putpixel_mode((0, 0), (50, 0, 0, 255))
    assert im.tobytes_unpacked()[:3] == bytes([50, 128, 128])


@pytest.mark.parametrize("mode,value,exc,message", [
    ("L", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("L", [1], TypeError, "color must be int or single-element tuple"),
    ("I;16", 2.5, TypeError, "color must be int or single-element tuple"),
    ("RGB", [1, 2, 3], TypeError, "color must be int or tuple"),
    ("RGB", (1.5,), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", (1.5,), SystemError, "new style getargs format but argument is not a tuple"),
    ("LA", (1, 2, 3), TypeError, "color must be int, or tuple of one or two elements"),
    ("RGB", (1, 2**31, 3), OverflowError, "signed integer is greater than maximum"),
    ("RGB", (1, -2**31 - 1, 3), OverflowError, "signed integer is less than minimum"),
    ("RGB", (1, 2**70, 3), OverflowError, "Python int too large to convert to C long"),
    ("RGB", 2**70, OverflowError, "int too big to convert"),
    ("P", (2**70, 0, 0), ValueError, r"bytes must be in range\(0, 256\)"),
    ("P", (1, 2), TypeError, "color must be int or single-element tuple"),
    ("F", "a", TypeError, None),
])
def test_putpixel_refusals(mode, value, exc, message):
    im = new(mode)
    with pytest.raises(exc, match=None if message is None else f"^{message}$"):
        im.putpixel_mode((0, 0), value)


def test_putpixel_large_first_sample_passes():
    im = new("RGB")
    im.putpixel_mode((0, 0), (2**31, 2, 3))
    assert im.getpixel_formatted((0, 0)) == (255, 2, 3)


# ---- palette colours ----

def test_palette_colour_found_or_added():
    im = new("P", (3, 1), (10, 20, 30))  # one palette entry
    im.putpixel_mode((1, 0), (9, 9, 9))
    assert im.getpixel_formatted((1, 0)) == 1
    im.putpixel_mode((2, 0), [9, 9, 9, 255])
    assert im.getpixel_formatted((2, 0)) == 1
    assert im.getpalette_with_input("RGB")[:6] == [10, 20, 30, 9, 9, 9]
    with pytest.raises(ValueError, match="^cannot add non-opaque RGBA color to RGB palette$"):
        im.putpixel_mode((0, 0), (1, 2, 3, 128))


@pytest.mark.parametrize("info,index", [
    ({"transparency": 1}, 2),
    ({"background": 1.0, "transparency": 2}, 3),
    ({"transparency": 0.5}, 1),
    ({"transparency": "x"}, 1),
    (None, 1),
])
def test_palette_reserved_indices(info, index):
    im = new("P", (2, 1), (10, 20, 30))
    im.putpixel_mode((0, 0), (1, 2, 3), info)
    assert im.getpixel_formatted((0, 0)) == index


def test_putpixel_info_must_be_dict():
    with pytest.raises(TypeError, match="info"):
        new("P").putpixel_mode((0, 0), 1, [1])


# ---- coordinates ----

def test_putpixel_coordinates():
    im = new("L", (4, 3))
    im.putpixel_mode((-1, -1), 5)
    im.putpixel_mode([1, 2], 6)
    data = im.getdata_formatted(None)
    assert data[2 * 4 + 3] == 5 and data[2 * 4 + 1] == 6
    for xy, exc, message in [
        ((4, 0), IndexError, "image index out of range"),
        ((0, -4), IndexError, "image index out of range"),
        ((1, 2, 3), TypeError, "argument 1 must be sequence of length 2, not 3"),
        (5, TypeError, "argument 1 must be 2-item sequence, not int"),
        (None, TypeError, "argument 1 must be 2-item sequence, not None"),
        ((0, 2**31), OverflowError, "signed integer is greater than maximum"),
    ]:
        with pytest.raises(exc, match=f"^{message}$"):
            im.putpixel_mode(xy, 0)


def test_getpixel_reads_by_mode():
    cases = [
        (frombytes("RGB", (1, 1), [1, 2, 3]), (1, 2, 3)),
        (frombytes("L", (1, 1), [9]), 9),
        (frombytes("I", (1, 1), struct.pack("<i", -70000)), -70000),
        (frombytes("F", (1, 1), struct.pack("<f", 0.25)), 0.25),
        (frombytes("I;16B", (1, 1), [1, 2]), 258),
        (frombytes("LA", (1, 1), [4, 5]), (4, 5)),
        (frombytes("LAB", (1, 1), [7, 0, 255]), (7, 128, 127)),
    ]
    for im, expected in cases:
        got = im.getpixel_formatted((0, 0))
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("xy,exc", [([0, 0], TypeError), ((-1, 0), OverflowError),
                                    ((0, 0, 0), TypeError), ((2, 0), IndexError)])
def test_getpixel_coordinates(xy, exc):
    with pytest.raises(exc, match="xy" if exc is not IndexError else "image index out of range"):
        new("RGB").getpixel_formatted(xy)


def test_getpixel_fast_path_sees_pipeline_writes():
    im = new("RGB")
    assert im.getpixel_formatted((0, 0)) == (0, 0, 0)
    im.putpixel_mode((0, 0), (7, 8, 9))
    assert im.getpixel_formatted((0, 0)) == (7, 8, 9)


# ---- getdata ----

def test_getdata_forms():
    assert frombytes("RGB", (2, 1), [1, 2, 3, 4, 5, 6]).getdata_formatted(None) == bytes([1, 2, 3, 4, 5, 6])
    assert frombytes("RGB", (2, 1), [1, 2, 3, 4, 5, 6]).getdata_formatted(1) == bytes([2, 5])
    assert frombytes("I", (2, 1), struct.pack("<2i", -1, 5)).getdata_formatted(None) == [-1, 5]
    assert frombytes("F", (2, 1), struct.pack("<2f", 0.5, 2)).getdata_formatted(None) == [0.5, 2.0]
    assert frombytes("I;16", (2, 1), [1, 1, 0, 2]).getdata_formatted(None) == [257, 512]
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        new("I").getdata_formatted(0)


@hooks
def test_getdata_refuses_beside_a_shared_holder():
    im = new("L")

    def probe():
        try:
            im.getdata_formatted(None)
        except RuntimeError as e:
            return str(e)

    assert m._with_hold(im, "shared", probe) == "Already borrowed"


# ---- putdata ----

@pytest.mark.parametrize("mode,data,kwargs,expected", [
    ("LA", [65281], {}, (1, 0)),
    ("L", [1.5], {"scale": 2}, 3),
    ("L", [float("nan")], {}, 255),
    ("I", [float("nan")], {}, 0),
    ("I;16", [70000.0], {}, 65535),
    ("I;16", [-3.0], {}, 0),
    ("F", [1.5, 2], {}, 1.5),
    ("RGB", [(1, 2, 3)], {}, (1, 2, 3)),
    ("RGB", [0x030201], {}, (1, 2, 3)),
    ("RGBA", ((1, 2, 3),), {}, (1, 2, 3, 255)),
    ("L", range(3, 6), {}, 3),
    ("L", b"\x07\x08", {}, 7),
    ("L", b"\x07\x08", {"scale": 2, "offset": 1}, 15),
    ("P", b"\x05\x06", {}, 5),
    ("I;16", b"\x05\x06", {"offset": 10}, 15),
])
def test_putdata_first_pixel(mode, data, kwargs, expected):
    im = new(mode)
    im.putdata_formatted(data, **kwargs)
    assert im.getpixel_formatted((0, 0)) == expected


def test_putdata_i16_bytes_are_samples_in_order():
    im = new("I;16", (3, 2))
    im.putdata_formatted(b"\x01\x02\x03\x04")
    assert im.getdata_formatted(None) == [1, 2, 3, 4, 0, 0]


def test_putdata_generic_and_exact_paths_agree():
    a, b = new("L", (3, 1)), new("L", (3, 1))
    a.putdata_formatted(range(3))
    b.putdata_formatted([0, 1, 2])
    assert a.getdata_formatted(None) == b.getdata_formatted(None) == bytes([0, 1, 2])


class _Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("mode,data,exc,message", [
    ("L", [1, 2, 3, 4, 5], TypeError, "too many data entries"),
    ("L", b"\x01" * 5, TypeError, "too many data entries"),
    ("L", 5, TypeError, "argument must be a sequence"),
    ("La", [1], ValueError, "unsupported putdata mode: La"),
    ("RGB", [1.5], TypeError, "color must be int or tuple"),
    ("RGB", [(1, 2)], TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", [(1.5,)], SystemError, "new style getargs format but argument is not a tuple"),
    ("L", [(1, 2)], TypeError, "sequence must be flattened"),
])
def test_putdata_refusals(mode, data, exc, message):
    im = new(mode)
    before = im.tobytes_unpacked()
    with pytest.raises(exc, match=f"^{message}$"):
        im.putdata_formatted(data)
    assert im.tobytes_unpacked() == before


@pytest.mark.parametrize("data", [[4, None, 6], (4, None, 6), _Seq([4, None, 6])])
def test_putdata_non_numeric_item_raises_after_earlier_items(data):
    im = new("L", (3, 1))
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        im.putdata_formatted(data)
    assert im.getdata_formatted(None) == bytes([4, 0, 0])


def test_putdata_bytes_copy_is_independent():
    data = bytearray(b"\x01\x02\x03\x04")
    im = new("L")
    im.putdata_formatted(bytes(data))
    data[0] = 99
    assert im.getdata_formatted(None) == b"\x01\x02\x03\x04"


# ---- color_transparency ----

def test_color_transparency():
    assert new("RGB").color_transparency(255) == (76, 76, 76)
    assert new("L").color_transparency(7) == 7
    assert new("RGB").color_transparency((0, 255, 0)) == (150, 150, 150)
    with pytest.raises(TypeError, match="^color must be int or single-element tuple$"):
        new("L").color_transparency((1, 2, 3))


# ---- a putpixel loop ----

def test_putpixel_loop_equals_numpy_with_a_read_in_the_middle():
    rng = np.random.default_rng(3)
    n, size = 100_000, 1000
    xs = rng.integers(0, size, n)
    ys = rng.integers(0, size, n)
    vs = rng.integers(0, 256, n)
    im = new("L", (size, size))
    want = np.zeros((size, size), np.uint8)
    for i, (x, y, v) in enumerate(zip(xs.tolist(), ys.tolist(), vs.tolist())):
        im.putpixel_mode((x, y), v)
        want[y, x] = v
        if i == n // 2:
            assert im.getpixel_formatted((x, y)) == v
    got = np.frombuffer(im.getdata_formatted(None), np.uint8).reshape(size, size)
    assert np.array_equal(got, want)


def test_mixed_putpixel_and_putdata_run():
    im = new("RGB", (3, 2))
    im.putpixel_mode((2, 1), (9, 9, 9))
    im.putdata_formatted([0x010101, 0x020202])  # recorded, like the writes around it
    im.putpixel_mode((0, 0), (5, 5, 5))
    assert im.getdata_formatted(None) == bytes([5, 5, 5, 2, 2, 2] + [0] * 9 + [9, 9, 9])


# ---- spread and noise: the generator is process-wide, so each check runs
# in a fresh interpreter ----

def fresh(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", "import _core_parallel as m\nI = m.Image\n" + code],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_spread_from_a_fresh_generator():
    code = ("im = I.frombytes('L', (4, 1), bytes([10, 20, 30, 40]))\n"
            "print(list(im.effect_spread(4).getdata_formatted(None)))")
    assert fresh(code) == "[20, 40, 30, 20]"


def test_noise_from_a_fresh_generator():
    code = ("print(list(I.effect_noise_from_size((4, 1), 10).getdata_formatted(None)))\n"
            "print(set(I.effect_noise_from_size((8, 8), 0).getdata_formatted(None)))\n"
            "print(sorted(set(I.effect_noise_from_size((8, 8), float('inf')).getdata_formatted(None))))")
    assert fresh(code).splitlines() == ["[144, 129, 124, 129]", "{128}", "[0, 255]"]


def test_spread_arguments():
    im = new("L")
    assert im.effect_spread(0).getdata_formatted(None) == im.getdata_formatted(None)
    with pytest.raises(OverflowError, match="distance"):
        im.effect_spread(-1)
    with pytest.raises(TypeError, match="distance"):
        im.effect_spread(1.0)
    far = im.effect_spread(2**31)  # recorded; refused when computed
    with pytest.raises(ValueError, match="^effect_spread distance is too large$"):
        far.getdata_formatted(None)


@hooks
def test_poisoned_generator_refuses():
    code = ("m._poison_effect_rng()\n"
            "try:\n"
            "    I.effect_noise_from_size((2, 2), 1).getdata_formatted(None)\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e)\n"
            "try:\n"
            "    I.new('L', (2, 2)).effect_spread(3).getdata_formatted(None)\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e)")
    assert fresh(code).splitlines() == ["Exception effect RNG lock poisoned"] * 2
