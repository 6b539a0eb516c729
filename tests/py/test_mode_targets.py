"""Every conversion and merge target the Python front records as an
operation: the result's mode and bytes, on the CPU alone and with the
vectorised back end beside it. The bytes are written out by hand from the
formulas: grey (19595 R + 38470 G + 7471 B + 32768) >> 16; "F" the
real-valued grey 0.299 R + 0.587 G + 0.114 B in single precision; YCbCr the
real-valued formulas truncated; CMYK inverted colour; "I" and "F" as
little-endian 32-bit samples."""
import struct

import pytest

import _core_parallel as m

Image = m.Image


def i32(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


RED_GREEN = ("RGB", bytes([255, 0, 0, 10, 200, 30]))
GREYS = ("L", bytes([0, 77]))
INKS = ("CMYK", bytes([10, 20, 30, 0, 0, 0, 0, 128]))
WIDE = ("I;16", struct.pack("<HH", 5, 300))

# (source, target, bytes of the 2 x 1 result); every target but RGB to "L"
# (recorded as a grey operation) is recorded as a conversion.
CONVERSIONS = [
    (RED_GREEN, "L", bytes([76, 124])),
    (RED_GREEN, "LA", bytes([76, 255, 124, 255])),
    (RED_GREEN, "RGBA", bytes([255, 0, 0, 255, 10, 200, 30, 255])),
    (RED_GREEN, "CMYK", bytes([0, 255, 255, 0, 245, 55, 225, 0])),
    (RED_GREEN, "YCbCr", bytes([76, 84, 255, 123, 75, 46])),
    (RED_GREEN, "HSV", bytes([0, 255, 255, 89, 242, 200])),
    (RED_GREEN, "I", i32(76, 124)),
    (RED_GREEN, "F", f32(0.299 * 255, 0.299 * 10 + 0.587 * 200 + 0.114 * 30)),
    (GREYS, "LA", bytes([0, 255, 77, 255])),
    (GREYS, "RGB", bytes([0, 0, 0, 77, 77, 77])),
    (GREYS, "RGBA", bytes([0, 0, 0, 255, 77, 77, 77, 255])),
    (GREYS, "CMYK", bytes([0, 0, 0, 255, 0, 0, 0, 178])),
    (GREYS, "YCbCr", bytes([0, 128, 128, 77, 128, 128])),
    (GREYS, "HSV", bytes([0, 0, 0, 0, 0, 77])),
    (GREYS, "I", i32(0, 77)),
    (GREYS, "F", f32(0, 77)),
    (INKS, "RGB", bytes([245, 235, 225, 127, 127, 127])),
    (WIDE, "L", bytes([5, 255])),
    (WIDE, "LA", bytes([5, 255, 255, 255])),
    (WIDE, "RGB", bytes([5, 5, 5, 255, 255, 255])),
    (WIDE, "RGBA", bytes([5, 5, 5, 255, 255, 255, 255, 255])),
]


@pytest.mark.parametrize("simd", [False, True], ids=["cpu", "simd"])
@pytest.mark.parametrize("source, target, expected", CONVERSIONS,
                         ids=[f"{s[0]}-{t}" for s, t, _ in CONVERSIONS])
def test_conversion_target(backends, simd, source, target, expected):
    backends(simd)
    out = Image.frombytes(source[0], (2, 1), source[1]).convert(target)
    recorded = "Grayscale" if (source, target) == (RED_GREEN, "L") else "Convert"
    assert [o[0] for o in m._pipeline_ops(out)] == [recorded]
    assert out.mode == target and out.size == (2, 1)
    assert out.tobytes_unpacked() == expected


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def plane(mode, data):
    return Wrap(Image.frombytes(mode, (2, 1), data))


GREY_PLANES = [bytes([1, 2]), bytes([3, 4]), bytes([5, 6]), bytes([7, 8])]


def grey_bands(n, first="L"):
    return [plane(first if k == 0 else "L", GREY_PLANES[k]) for k in range(n)]


# (target, bands, bytes of the 2 x 1 result): planes interleave pixel by
# pixel; "LAB" stores its two colour planes with the top bit flipped.
MERGES = [
    ("1", [plane("1", bytes([0x40]))], bytes([0, 255])),  # packed bits
    ("L", grey_bands(1), bytes([1, 2])),
    ("P", [plane("P", bytes([9, 4]))], bytes([9, 4])),
    ("I", [plane("I", i32(-3, 70000))], i32(-3, 70000)),
    ("F", [plane("F", f32(0.5, -2))], f32(0.5, -2)),
] + [
    (wide, [plane(wide, struct.pack(">HH" if wide == "I;16B" else "<HH", 5, 300))],
     struct.pack(">HH" if wide == "I;16B" else "<HH", 5, 300))
    for wide in ("I;16", "I;16L", "I;16B", "I;16N")
] + [
    ("LA", grey_bands(2), bytes([1, 3, 2, 4])),
    ("La", grey_bands(2, "P"), bytes([1, 3, 2, 4])),
    ("PA", grey_bands(2), bytes([1, 3, 2, 4])),
    ("RGB", grey_bands(3), bytes([1, 3, 5, 2, 4, 6])),
    ("RGB", grey_bands(3, "P"), bytes([1, 3, 5, 2, 4, 6])),
    ("LAB", grey_bands(3), bytes([1, 131, 133, 2, 132, 134])),
    ("HSV", grey_bands(3), bytes([1, 3, 5, 2, 4, 6])),
    ("YCbCr", grey_bands(3), bytes([1, 3, 5, 2, 4, 6])),
] + [
    (four, grey_bands(4), bytes([1, 3, 5, 7, 2, 4, 6, 8]))
    for four in ("RGBA", "RGBX", "RGBa", "CMYK")
]


@pytest.mark.parametrize("simd", [False, True], ids=["cpu", "simd"])
@pytest.mark.parametrize("target, bands, expected", MERGES,
                         ids=[f"{t}-{b[0]._inner_image.mode}" for t, b, _ in MERGES])
def test_merge_target(backends, simd, target, bands, expected):
    backends(simd)
    out = m.image_merge(target, bands)
    assert out.mode == target and out.size == (2, 1)
    assert out.tobytes_unpacked() == expected
