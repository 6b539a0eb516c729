import sys

import pytest

import _core_parallel as m

Image = m.Image


# ---- frombytes ----

def test_bilevel_round_trip_zeroes_padding_bits():
    im = Image.frombytes("1", (9, 2), bytes([0xA5, 0xFF, 0x3C, 0x00]))
    assert (im.mode, im.size) == ("1", (9, 2))
    assert im.tobytes_encoded("1", "raw", []) == bytes([0xA5, 0x80, 0x3C, 0x00])
    assert im.tobytes_unpacked() == bytes([255, 0, 255, 0, 0, 255, 0, 255, 255,
                                           0, 0, 255, 255, 255, 255, 0, 0, 0])


def test_sixteen_bit_byte_orders():
    im = Image.frombytes("I;16B", (1, 1), b"\x01\x02")
    assert im.mode == "I;16B"
    assert im.tobytes_encoded("I;16B", "raw", []) == b"\x01\x02"
    assert im.tobytes_encoded("I;16", "raw", []) == b"\x02\x01"
    assert im.tobytes_unpacked() == b"\x01\x02"


@pytest.mark.parametrize("mode,size", [("RGB", (0, 5)), ("I;16", (0, 5)), ("P", (3, 0))])
def test_zero_sides(mode, size):
    im = Image.frombytes(mode, size, b"")
    assert (im.mode, im.size) == (mode, size)
    assert im.tobytes_unpacked() == b""


def test_data_forms():
    assert Image.frombytes("L", (2, 1), bytearray(b"\x05\x06")).tobytes_unpacked() == b"\x05\x06"
    assert Image.frombytes("L", (2, 1), [7, 8, 9]).tobytes_unpacked() == b"\x07\x08"
    assert Image.frombytes("L", (2, 1), b"\x01\x02", "raw").size == (2, 1)
    with pytest.raises(TypeError, match="data"):
        Image.frombytes("L", (1, 1), "x")
    with pytest.raises(TypeError, match="data"):
        Image.frombytes("L", (1, 1), "x", "jpeg")  # data is refused first
    with pytest.raises(ValueError, match="data"):
        Image.frombytes("L", (1, 1), [300])


@pytest.mark.parametrize("args,exc,text", [
    (("rgb", (1, 1), b"123"), ValueError, "unrecognized image mode"),
    (("", (1, 1), b"1"), ValueError, "unrecognized image mode"),
    (("RGB", (2, 2), b"12345678901"), ValueError, "not enough image data"),
    (("L", (100000, 100000), b"1"), ValueError, "not enough image data"),
    (("L", (1, 1), b"1", "jpeg"), OSError, "decoder jpeg not available"),
])
def test_frombytes_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        Image.frombytes(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("size", [[2, 2], (2, 2, 1), (-1, 2), (2 ** 32, 1), (1.0, 1)])
def test_size_must_be_a_pair_of_u32(size):
    with pytest.raises((TypeError, OverflowError), match="size"):
        Image.frombytes("L", size, b"1234")


# ---- new and the noise generator ----

@pytest.mark.parametrize("mode,color,expected", [
    ("RGB", (1, 2, 3), b"\x01\x02\x03"),
    ("RGB", 5, b"\x05\x00\x00"),
    ("RGB", 300, b"\x00\x00\x00"),
    ("RGB", [1, 2, 3], b"\x00\x00\x00"),
    ("LA", (9, 200), b"\x09\xc8"),
    ("I", -1, b"\xff\xff\xff\xff"),
    ("I;16", 70000, (4464).to_bytes(2, "little")),
    ("F", 2, (0x40000000).to_bytes(4, "little")),
    ("CMYK", (1, 2, 3, 4), b"\x01\x02\x03\x04"),
])
def test_new_colours(mode, color, expected):
    assert Image.new(mode, (1, 1), color).tobytes_unpacked() == expected


@pytest.mark.parametrize("mode,color,exc,text", [
    ("P", (1, 2, 3, 128), ValueError, "cannot add non-opaque RGBA color to RGB palette"),
    ("P", (1, 2), TypeError, "color must be int or single-element tuple"),
    ("L", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("F", (1, 2, 3), TypeError, "must be real number, not tuple"),
    ("rgb", 0, ValueError, "unrecognized image mode"),
])
def test_new_refusals(mode, color, exc, text):
    with pytest.raises(exc) as info:
        Image.new(mode, (1, 1), color)
    assert str(info.value) == text


def test_new_palette_images_and_subclasses():
    assert Image.new("P", (4, 4)).tobytes_unpacked() == bytes(16)
    assert Image.new("P", (2, 1), 7).tobytes_unpacked() == b"\x07\x07"
    assert Image.new("P", (2, 1), (1, 2, 3)).tobytes_unpacked() == b"\x00\x00"

    class Sub(Image):
        pass
    assert type(Sub.new("L", (1, 1))) is Image
    assert type(Sub.open.__self__) is type


def test_effect_noise_records_without_computing():
    im = Image.effect_noise_from_size((3, 2), 5.0)
    assert (im.size, im.mode) == ((3, 2), "L")
    with pytest.raises(TypeError, match="sigma"):
        Image.effect_noise_from_size((3, 2), "x")


# ---- export ----

def test_tobytes_encoded_packers():
    im = Image.frombytes("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    assert im.tobytes_encoded("RGB", "raw", []) == bytes([1, 2, 3, 4, 5, 6])
    assert im.tobytes_encoded("RGB", "raw", ("RGB",)) == bytes([1, 2, 3, 4, 5, 6])
    assert im.tobytes_encoded("RGB", "raw", ["RGBA"]) == bytes([1, 2, 3, 255, 4, 5, 6, 255])
    assert im.tobytes_encoded("RGB", "raw", ["BGR", "ignored"]) == bytes([3, 2, 1, 6, 5, 4])
    rgba = Image.frombytes("RGBA", (1, 1), bytes([1, 2, 3, 4]))
    assert rgba.tobytes_encoded("RGBA", "raw", ["BGRA"]) == bytes([3, 2, 1, 4])
    with pytest.raises(ValueError, match="^No packer found from L to RGB$"):
        Image.new("L", (1, 1)).tobytes_encoded("L", "raw", ["RGB"])
    with pytest.raises(OSError, match="^encoder  not available$"):
        im.tobytes_encoded("RGB", "", [])
    with pytest.raises(OSError, match="^encoder Raw not available$"):
        im.tobytes_encoded("RGB", "Raw", [])
    with pytest.raises(TypeError, match="args"):
        im.tobytes_encoded("RGB", "raw", "RGB")


def test_palette_indices_whatever_the_raw_mode():
    im = Image.frombytes("P", (2, 1), bytes([7, 9]))
    assert im.tobytes_encoded("P", "raw", []) == bytes([7, 9])


def test_tobitmap():
    im = Image.frombytes("1", (9, 1), bytes([0xFF, 0xFF]))
    assert im.tobitmap() == (b"#define image_width 9\n#define image_height 1\n"
                             b"static char image_bits[] = {\n0xff,0x01\n};")
    wide = Image.frombytes("1", (128, 1), bytes([0x80] + [0] * 15))
    text = wide.tobitmap().decode()
    body = text.split("{\n")[1]
    assert body.splitlines()[0] == ",".join(["0x01"] + ["0x00"] * 14) + ","
    assert body.splitlines()[1] == "0x00"
    assert Image.frombytes("1", (0, 0), b"").tobitmap().endswith("{\n};".encode())
    with pytest.raises(ValueError, match="^not a bitmap$"):
        Image.new("L", (1, 1)).tobitmap()


def test_getim_capsules():
    im = Image.new("L", (1, 1))
    a, b = im.getim(), im.getim()
    assert type(a).__name__ == "PyCapsule"
    assert "ZUD Imaging" in repr(a)
    assert a is not b


def test_signatures():
    for name, sig in [("open", "($cls, fp, mode=None, formats=None)"),
                      ("save", "($self, fp, format)"),
                      ("tobytes_encoded", "($self, mode, encoder_name, args)"),
                      ("frombytes", '(mode, size, data, decoder_name="raw")'),
                      ("converted_compatibility_info", "($self, target_mode)")]:
        f = getattr(Image, name)
        assert (f.__text_signature__, f.__doc__) == (sig, None)


@pytest.mark.parametrize("mode,bpp", [("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4), ("I;16", 2),
                                      ("I;16B", 2), ("F", 4)])
def test_exports_of_a_large_image_are_the_stored_bytes(mode, bpp):
    w, h = 517, 300
    data = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(w * h * bpp))
    im = Image.frombytes(mode, (w, h), data)
    assert im.tobytes_unpacked() == data
    assert im.tobytes_encoded(mode, "raw", [mode]) == data
    if mode == "RGB":
        bgr = bytearray(data)
        bgr[0::3], bgr[2::3] = data[2::3], data[0::3]
        assert im.tobytes_encoded("RGB", "raw", ["BGR"]) == bytes(bgr)
        rgba = bytearray(b"\xff" * (w * h * 4))
        for c in range(3):
            rgba[c::4] = data[c::3]
        assert im.tobytes_encoded("RGB", "raw", ["RGBA"]) == bytes(rgba)
