"""transpose_from_int, imaging_core_to_bytes, exif_compat_fields,
align_row_to_32, kernel_validate_coefficients and stat_from_histogram."""
import pytest

import _core_parallel as m


@pytest.mark.parametrize("value, name", [
    (1, "FLIP_TOP_BOTTOM"), (2, "ROTATE_90"), (3, "ROTATE_180"), (4, "ROTATE_270"),
    (5, "TRANSPOSE"), (6, "TRANSVERSE"), (0, "FLIP_LEFT_RIGHT"), (7, "FLIP_LEFT_RIGHT"),
    (-1, "FLIP_LEFT_RIGHT"),
])
def test_transpose_from_int(value, name):
    assert m.transpose_from_int(value) == name


def test_transpose_from_int_range():
    with pytest.raises(OverflowError, match="'value'"):
        m.transpose_from_int(2**63)
    with pytest.raises(TypeError, match="'value'"):
        m.transpose_from_int(1.0)


@pytest.mark.parametrize("values, result", [
    ([0, 255], b"\x00\xff"), ([], b""), ((7,), b"\x07"),
    ([256], (ValueError, "bytes must be in range(0, 256)")),
    ([-1], (ValueError, "bytes must be in range(0, 256)")),
    ([1.5], (TypeError, "'float' object cannot be interpreted as an integer")),
    ([2**64], (TypeError, "'float' object cannot be interpreted as an integer")),
    ("ab", (TypeError, "'tuple' object cannot be interpreted as an integer")),
    (5, (TypeError, "'tuple' object cannot be interpreted as an integer")),
    (["a"], (TypeError, "'tuple' object cannot be interpreted as an integer")),
])
def test_imaging_core_to_bytes(values, result):
    if isinstance(result, bytes):
        assert m.imaging_core_to_bytes(values) == result
    else:
        with pytest.raises(result[0]) as e:
            m.imaging_core_to_bytes(values)
        assert str(e.value) == result[1]


TIFF_LE = b"II\x2a\x00\x08\x00\x00\x00"


def test_exif_compat_fields():
    assert m.exif_compat_fields(None, True) == {"_loaded_exif": None, "_loaded": True}
    assert m.exif_compat_fields(b"", False) == {"_loaded_exif": None, "_loaded": True}
    raw = b"Exif\x00\x00" + TIFF_LE
    got = m.exif_compat_fields(raw, True)
    assert list(got.items()) == [("_loaded_exif", raw), ("_loaded", True), ("fp", None),
                                 ("head", TIFF_LE), ("endian", "<"), ("bigtiff", False)]
    got = m.exif_compat_fields(list(raw), False)
    assert list(got) == ["_loaded_exif", "_loaded", "fp", "head", "endian"]
    assert got["_loaded_exif"] is None
    assert m.exif_compat_fields(b"MM\x00\x2a", False)["endian"] == ">"
    assert m.exif_compat_fields(b"abc", False) == {"_loaded_exif": None, "_loaded": True,
                                                   "fp": None, "head": b"abc"}
    with pytest.raises(TypeError, match="'raw'"):
        m.exif_compat_fields("Exif", False)
    with pytest.raises(TypeError, match="'loaded_exif'"):
        m.exif_compat_fields(b"x", 1)


@pytest.mark.parametrize("data, width, bpp, result", [
    (b"abcdef", 3, 8, b"abc\x00def\x00"),
    (b"abcdefgh", 4, 8, b"abcdefgh"),
    (b"abcdefg", 3, 8, b"abc\x00def\x00"),
    (b"ab", 1, 1, b"a\x00\x00\x00b\x00\x00\x00"),
    (b"", 3, 8, b""),
    (b"ab", 3, 8, "align_row_to_32: data shorter than one row"),
    (b"abc", 0, 8, b"abc"),
])
def test_align_row_to_32(data, width, bpp, result):
    if isinstance(result, str):
        with pytest.raises(ValueError, match=f"^{result}$"):
            m.align_row_to_32(data, width, bpp)
    else:
        assert m.align_row_to_32(data, width, bits_per_pixel=bpp) == result
    if bpp == 8 and not isinstance(result, str):
        assert m.align_row_to_32(data, width) == result


def test_align_row_to_32_arguments():
    with pytest.raises(TypeError, match="'bits_per_pixel'"):
        m.align_row_to_32(b"a", 1, None)
    with pytest.raises(OverflowError, match="'bits_per_pixel'"):
        m.align_row_to_32(b"a", 1, 256)


def test_kernel_validate_coefficients():
    assert m.kernel_validate_coefficients([0] * 9, (3, 3)) is None
    assert m.kernel_validate_coefficients(None, (5, 5)) is None
    for n in (8, 10):
        with pytest.raises(ValueError, match="^not enough coefficients in kernel$"):
            m.kernel_validate_coefficients([1.0] * n, (3, 3))
    for size in ([3, 3], (3, 3, 1)):
        with pytest.raises(TypeError, match="'size'"):
            m.kernel_validate_coefficients(None, size)


def test_stat_from_histogram():
    s = m.stat_from_histogram([0] * 256 + [1] * 256)
    assert list(s) == ["count", "sum", "sum2", "mean", "median", "rms", "var", "stddev",
                       "extrema"]
    assert s["count"] == [0, 256]
    assert s["extrema"][1] == (0, 255)
    with pytest.raises(TypeError, match="'data'"):
        m.stat_from_histogram("abc")
