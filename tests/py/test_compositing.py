"""paste, alpha_composite and the band methods: argument rules, error order,
what is recorded and the pixels it computes."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def arr(im):
    w, h = im.size
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(h, w, -1)


def random_image(mode, size, seed=0):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=(size[1], size[0], channels), dtype=np.uint8)
    return Image.frombytes(mode, size, data.tobytes()), data


# ---- paste -----------------------------------------------------------------

def small(mode="RGB"):
    return Wrap(Image.new(mode, (2, 2), 0))


@pytest.mark.parametrize("args, exc, text", [
    ((1,), ValueError, "cannot determine region size; use 4-item box"),
    ((1, (2**40, -2**40)), ValueError, "cannot determine region size; use 4-item box"),
    ((small(), (2**31, 0)), OverflowError, "signed integer is greater than maximum"),
    ((small(), small(), small("L")), ValueError,
     "If using second argument as mask, third argument must be None"),
    ((small(), (0, 0), 5), AttributeError, "'int' object has no attribute 'load'"),
    ((small(), 5), TypeError, "object of type 'int' has no len()"),
    ((small(), (0, 0, 1)), TypeError, "argument 2 must be sequence of length 4, not 3"),
    ((small(), (0.0, 0.0, 1.0, 1.0)), TypeError, "argument 2 must be sequence of length 4, not 4"),
    (([1.5],), TypeError, "color must be int, or tuple of one, three or four elements"),
    ((object(), None, 5), TypeError, "color must be int, or tuple of one, three or four elements"),
])
def test_paste_errors_in_order(args, exc, text):
    im = Image.new("RGB", (4, 4), 0)
    with pytest.raises(exc) as e:
        im.paste(*args)
    assert str(e.value) == text
    assert ops(im) == []


def test_paste_positions_and_box_as_mask():
    im = Image.new("RGB", (4, 4), 0)
    im.paste(small(), (-3, 2))
    assert ops(im) == [("Paste", -3, 2, 2, 2, 0, "RGB")]
    im = Image.new("RGB", (4, 4), 0)
    im.paste(Wrap(Image.new("RGB", (4, 4), (9, 9, 9))), Wrap(Image.new("L", (4, 4), 255)))
    assert arr(im)[0, 0].tolist() == [9, 9, 9]


# 300 on "I;16" is its low byte 44, which a 16-bit sample holds as 44·257.
@pytest.mark.parametrize("mode, colour, want", [
    ("I;16", 300, 44 * 257), ("L", "red", 76), ("L", (7,), 7), ("RGB", (1, 2, 3), [1, 2, 3]),
])
def test_paste_colours(mode, colour, want):
    im = Image.new(mode, (3, 3), 0)
    im.paste(colour, (1, 1, 3, 3))
    data = np.frombuffer(im.tobytes_unpacked(), np.uint16 if mode == "I;16" else np.uint8)
    px = data.reshape(3, 3, -1)
    assert px[2, 2].tolist() == (want if isinstance(want, list) else [want])
    assert px[0, 0].tolist() == [0] * px.shape[2]


def test_paste_receiver_as_its_own_argument():
    im = Image.new("RGB", (4, 4), 0)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        im.paste(Wrap(im), (0, 0))


def test_paste_pixels_match_numpy():
    dst, d = random_image("RGB", (20, 16), 1)
    src, s = random_image("RGB", (8, 6), 2)
    mask, mk = random_image("L", (8, 6), 3)
    dst.paste(Wrap(src), (5, 4), Wrap(mask))
    want = d.astype(np.uint32).copy()
    region = want[4:10, 5:13]
    mm = mk.astype(np.uint32)
    want[4:10, 5:13] = (s * mm + region * (255 - mm) + 127) // 255
    assert np.array_equal(arr(dst), want.astype(np.uint8))
    dst2, d2 = random_image("RGB", (20, 16), 4)
    dst2.paste(Wrap(src), (-2, -1))
    d2[0:5, 0:6] = s[1:, 2:]
    assert np.array_equal(arr(dst2), d2)


# ---- alpha_composite ---------------------------------------------------------

@pytest.mark.parametrize("dest_mode, src_mode, kw, exc, text", [
    ("RGB", "RGB", {}, ValueError, "image has wrong mode"),
    ("RGBA", "LA", {}, ValueError, "images do not match"),
    ("RGBA", "RGBA", {"source": (0, 0, 10)}, ValueError, "Source must be a sequence of length 2 or 4"),
    ("RGBA", "RGBA", {"source": (1.5, 0)}, ValueError, "Source must be a list or tuple"),
    ("RGBA", "RGBA", {"source": (-1, 0)}, ValueError, "Source must be non-negative"),
    ("RGBA", "RGBA", {"dest": (1, 2, 3)}, ValueError, "Destination must be a sequence of length 2"),
    ("RGBA", "RGBA", {"dest": (2147483647, 0)}, OverflowError, "signed integer is greater than maximum"),
])
def test_alpha_composite_errors(dest_mode, src_mode, kw, exc, text):
    im = Image.new(dest_mode, (10, 10), 0)
    with pytest.raises(exc, match=f"^{text}$"):
        im.alpha_composite(Image.new(src_mode, (10, 10), 0), **kw)
    assert ops(im) == []


def test_alpha_composite_wrapper_and_self():
    im = Image.new("RGBA", (4, 4), 0)
    with pytest.raises(TypeError, match="'im'"):
        im.alpha_composite(Wrap(im))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        im.alpha_composite(im)


def over(d, s):
    """Floating source-over of RGBA arrays."""
    sa, da = s[..., 3:] / 255.0, d[..., 3:] / 255.0
    oa = sa + da * (1 - sa)
    with np.errstate(invalid="ignore", divide="ignore"):
        rgb = np.where(oa > 0, (s[..., :3] * sa + d[..., :3] * da * (1 - sa)) / np.where(oa > 0, oa, 1), d[..., :3])
    return np.concatenate([rgb, oa * 255], axis=-1)


def test_alpha_composite_whole_partial_and_empty():
    dst, d = random_image("RGBA", (10, 10), 5)
    src, s = random_image("RGBA", (10, 10), 6)
    dst.alpha_composite(src)
    assert [o[0] for o in ops(dst)] == ["AlphaComposite"]
    assert np.abs(arr(dst).astype(int) - np.rint(over(d.astype(float), s.astype(float)))).max() <= 1

    # source (2, 2): the 8×8 crop at the corner.
    dst, d = random_image("RGBA", (10, 10), 7)
    dst.alpha_composite(src, source=(2, 2))
    got = arr(dst).astype(int)
    assert np.abs(got[:8, :8] - np.rint(over(d[:8, :8].astype(float), s[2:, 2:].astype(float)))).max() <= 1
    assert np.array_equal(got[8:], d[8:]) and np.array_equal(got[:, 8:], d[:, 8:])

    # dest (-5, -5): the overlap only.
    dst, d = random_image("RGBA", (10, 10), 8)
    dst.alpha_composite(src, dest=(-5, -5))
    got = arr(dst).astype(int)
    assert np.abs(got[:5, :5] - np.rint(over(d[:5, :5].astype(float), s[5:, 5:].astype(float)))).max() <= 1
    assert np.array_equal(got[5:], d[5:])

    dst, d = random_image("RGBA", (10, 10), 9)
    dst.alpha_composite(src, source=(0, 0, 0, 5))
    assert ops(dst) == []


# ---- bands -----------------------------------------------------------------

@pytest.mark.parametrize("mode, bands", [
    ("YCbCr", ("Y", "Cb", "Cr")), ("I;16B", ("I",)), ("RGBA", ("R", "G", "B", "A")),
])
def test_getbands(mode, bands):
    assert Image.new(mode, (1, 1), 0).getbands() == bands


@pytest.mark.parametrize("mode, channel, exc, text", [
    ("RGB", 3, ValueError, "band index out of range"),
    ("RGB", -1, ValueError, "band index out of range"),
    ("RGB", "Q", ValueError, 'The image has no channel "Q"'),
    ("RGB", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("RGB", 2**40, TypeError, "'int' object cannot be interpreted as an integer"),
    ("I", 0, ValueError, "image has wrong mode"),
])
def test_getchannel_errors(mode, channel, exc, text):
    with pytest.raises(exc) as e:
        Image.new(mode, (2, 2), 0).getchannel(channel)
    assert str(e.value) == text


def test_getchannel_and_split_match_numpy():
    im, data = random_image("RGBA", (7, 5), 11)
    assert np.array_equal(arr(im.getchannel("G"))[..., 0], data[..., 1])
    assert np.array_equal(arr(im.getchannel(3))[..., 0], data[..., 3])
    parts = im.split()
    assert len(parts) == 4
    for i, p in enumerate(parts):
        assert p.mode == "L"
        assert np.array_equal(arr(p)[..., 0], data[..., i])
    p = Image.new("P", (3, 3), 2)
    (only,) = p.split()
    assert only.mode == "P" and only.tobytes_unpacked() == p.tobytes_unpacked()


@pytest.mark.parametrize("mode,order", [("I;16", "<"), ("I;16L", "<"), ("I;16B", ">")])
@pytest.mark.parametrize("chained", [False, True])
def test_composite_of_16_bit_grey_weighs_full_samples(mode, order, chained):
    # Like a masked paste: (a * w + b * (255 - w) + 127) // 255 per sample,
    # the result still two bytes a pixel in the mode's own byte order.
    rng = np.random.default_rng(len(mode))
    a, b = (rng.integers(0, 65536, (5, 7)).astype(np.uint64) for _ in range(2))
    w = rng.integers(0, 256, (5, 7)).astype(np.uint64)
    w[0, :3] = (0, 1, 255)
    dtype = np.dtype(order + "u2")
    im1, im2 = (m.Image.frombytes(mode, (7, 5), x.astype(dtype).tobytes()) for x in (a, b))
    if chained:
        im1 = m.ops_mirror(m.ops_mirror(im1))
    out = m.image_composite(im1, im2, m.Image.frombytes("L", (7, 5), w.astype(np.uint8).tobytes()))
    expected = (a * w + b * (255 - w) + 127) // 255
    assert out.mode == mode
    assert out.tobytes_unpacked() == expected.astype(dtype).tobytes()
