"""fromarray over the array interface: the type table, the interface errors
in their order, strides, and numpy round trips."""
import numpy as np
import pytest

import _core_parallel as m


class Buffered(bytearray):
    """Bytes with an array interface."""


class Face:
    """An array interface without a buffer."""


def face(iface, data=None):
    obj = Face() if data is None else Buffered(data)
    obj.__array_interface__ = iface
    return obj


def test_shape_gives_height_then_width():
    im = m.fromarray(face({"shape": (2, 3), "typestr": "|u1"}, bytes(range(6))), None)
    assert (im.mode, im.size) == ("L", (3, 2))
    assert im.tobytes_unpacked() == bytes(range(6))


@pytest.mark.parametrize("iface, data, mode, exc, text", [
    ([1], b"", None, TypeError, "'list' object is not an instance of 'dict'"),
    ({}, b"", None, ValueError, "__array_interface__ has no shape"),
    ({"shape": (1,)}, b"", None, ValueError, "__array_interface__ has no typestr"),
    ({"shape": "ab", "typestr": "|u1"}, b"", None, TypeError, ""),
    ({"shape": 3, "typestr": "|u1"}, b"", None, TypeError,
     "'int' object is not an instance of 'Sequence'"),
    ({"shape": (-1,), "typestr": "|u1"}, b"", None, OverflowError, ""),
    ({"shape": (1,), "typestr": b"|u1"}, b"", None, TypeError,
     "'bytes' object is not an instance of 'str'"),
    ({"shape": (2, 3, 1), "typestr": "|u1"}, b"", None, TypeError,
     "Cannot handle this data type: (1, 1, 1), |u1"),
    ({"shape": (1, 1), "typestr": "<i8"}, None, None, TypeError,
     "Cannot handle this data type: (1, 1), <i8"),
    ({"shape": (2, 3, 3), "typestr": "|u1"}, b"", "L", ValueError, "Too many dimensions: 3 > 2."),
    ({"shape": (), "typestr": "|u1"}, b"", None, IndexError, "tuple index out of range"),
    ({"shape": (1, 2**32), "typestr": "|u1"}, b"", None, OverflowError,
     "signed integer is greater than maximum"),
    ({"shape": (1, 1), "typestr": "|u1"}, None, None, TypeError,
     "a bytes-like object is required, not 'Face'"),
    ({"shape": (1, 1, 4), "typestr": "|u1"}, None, "RGBA", TypeError,
     "expected string or buffer"),
    ({"shape": (2, 2), "typestr": "<i2"}, b"\x00" * 7, None, ValueError, "not enough image data"),
    ({"shape": (3, 3), "typestr": "|b1"}, b"\x00" * 8, None, ValueError, "not enough image data"),
])
def test_interface_errors_in_order(iface, data, mode, exc, text):
    with pytest.raises(exc) as e:
        m.fromarray(face(iface, data), mode)
    assert text in str(e.value)


def test_argument_errors():
    with pytest.raises(AttributeError):
        m.fromarray(object(), None)
    with pytest.raises(TypeError, match="'mode'"):
        m.fromarray(face({"shape": (1,), "typestr": "|u1"}, b"x"), 5)


@pytest.mark.parametrize("typestr, data, want_mode, want", [
    ("<i2", b"\xff\xff", "I", (-1).to_bytes(4, "little", signed=True)),
    (">i2", b"\xff\xfe", "I", (-2).to_bytes(4, "little", signed=True)),
    ("|i1", b"\xff", "I", (255).to_bytes(4, "little")),
    (">f8", np.array([1.0], ">f8").tobytes(), "F", np.array([1.0], "<f4").tobytes()),
    ("<f8", np.array([0.1], "<f8").tobytes(), "F", np.array([0.1], "<f4").tobytes()),
    ("<u2", b"\x34\x12", "I;16", b"\x34\x12"),
])
def test_sample_conversions(typestr, data, want_mode, want):
    im = m.fromarray(face({"shape": (1, 1), "typestr": typestr}, data), None)
    assert im.mode == want_mode and im.tobytes_unpacked()[: len(want)] == want


def test_bilevel_packing():
    im = m.fromarray(face({"shape": (1, 9), "typestr": "|b1"}, bytes([0, 1, 0, 2, 0, 0, 0, 0, 9])), None)
    assert im.mode == "1"
    assert im.tobytes_encoded("1", "raw", ()) == bytes([0x50, 0x80])


def test_strides_are_ignored_for_a_transposed_array():
    a = np.arange(12, dtype=np.uint8).reshape(3, 4)
    t = a.T
    assert not t.flags.c_contiguous
    im = m.fromarray(t, None)
    assert im.size == (3, 4)
    assert im.tobytes_unpacked() == np.ascontiguousarray(t).tobytes()


ROUND_TRIP = ["|u1", "|i1", "<u2", ">u2", "<i2", ">i2", "<u4", ">u4", "<i4", ">i4",
              "<f4", ">f4", "<f8", ">f8"]


@pytest.mark.parametrize("typestr", ROUND_TRIP)
def test_numpy_round_trip(typestr):
    rng = np.random.default_rng(5)
    dt = np.dtype(typestr)
    if dt.kind == "f":
        a = rng.normal(0, 1000, size=(3, 5)).astype(dt)
    else:
        info = np.iinfo(dt)
        hi = min(int(info.max), 2**31 - 1)
        a = rng.integers(max(info.min, -2**31), hi, size=(3, 5), endpoint=True).astype(dt)
    im = m.fromarray(a, None)
    assert im.size == (5, 3)
    raw = im.tobytes_unpacked()
    if im.mode in ("I;16", "I;16B"):
        got = np.frombuffer(raw, dt)
    elif im.mode == "L":
        got = np.frombuffer(raw, np.uint8)
    else:
        got = np.frombuffer(raw, "<f4" if im.mode == "F" else "<i4")
    want = a.astype("<f4") if dt.kind == "f" else a.astype(np.int64).astype("<i4") \
        if typestr != "|i1" else a.view(np.uint8).astype("<i4")
    assert np.array_equal(got.reshape(3, 5), want)


@pytest.mark.parametrize("shape, mode", [((2, 3, 2), "LA"), ((2, 3, 3), "RGB"), ((2, 3, 4), "RGBA")])
def test_numpy_round_trip_multiband(shape, mode):
    a = np.random.default_rng(1).integers(0, 256, size=shape, dtype=np.uint8)
    im = m.fromarray(a, None)
    assert im.mode == mode and im.tobytes_unpacked() == a.tobytes()
    assert m.fromarray(np.zeros((2, 2), bool), None).mode == "1"
