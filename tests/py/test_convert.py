"""Image.convert, remap_palette and getpalette_with_input as Python sees them."""
import io
import struct

import numpy as np
import pytest

import _core_parallel as m
from _core_parallel import Image
from pngmake import png

MODES = ["1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr",
         "HSV", "LAB", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"]


def rgb(pixels, size=None):
    size = size or (len(pixels), 1)
    return Image.frombytes("RGB", size, bytes(v for p in pixels for v in p))


def paletted(indices, palette, trns=None):
    """A "P" image through a PNG with PLTE (and tRNS)."""
    data = png(len(indices), 1, 3, [bytes(indices)], palette=palette, trns=trns)
    return Image.open(io.BytesIO(data))


def px(im):
    return im.tobytes_unpacked()


# ---- decision procedure and messages ---------------------------------------

def test_lazy_targets_report_their_mode_before_pixels():
    im = rgb([(1, 2, 3)])
    assert im.convert("YCbCr").mode == "YCbCr"
    assert im.convert("L").mode == "L"
    cmyk = Image.frombytes("CMYK", (1, 1), bytes([0, 0, 0, 0]))
    assert px(cmyk.convert("RGB")) == bytes([255, 255, 255])


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(mode="rgb"), ValueError, "image has wrong mode"),
    (dict(mode="RGBA", matrix=[1.0] * 4), ValueError, "illegal conversion"),
    (dict(mode="RGB", matrix=[1.0] * 5), TypeError, "argument 2 must be sequence of length 12, not 5"),
    (dict(mode="1", dither="NONE"), TypeError, "'str' object cannot be interpreted as an integer"),
    (dict(mode="1", dither=-1), TypeError, "'int' object cannot be interpreted as an integer"),
    (dict(mode=3), TypeError, "argument 1 must be str, not int"),
])
def test_convert_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        rgb([(1, 2, 3)]).convert(**kwargs)
    assert str(e.value) == text


def test_colors_argument_is_checked_though_unused():
    with pytest.raises(OverflowError, match="colors"):
        rgb([(1, 2, 3)]).convert("L", colors=-1)


def test_la_source_without_matrix_and_core_dither_parsing():
    la = Image.frombytes("LA", (1, 1), bytes([10, 20])).convert("La")
    with pytest.raises(ValueError, match="^conversion from La to L not supported$"):
        la.convert("RGB")
    assert la.convert("RGB", matrix=[1.0, 0, 0, 0]).mode == "RGB"


@pytest.mark.parametrize("dither", [0, 3, None])
def test_dither_integers(dither):
    # Threshold maps 128 to white; diffusion keeps 128 black (not above 128).
    im = Image.frombytes("L", (1, 1), bytes([128]))
    assert list(px(im.convert("1", dither=dither))) == ([255] if dither == 0 else [0])


def test_same_mode_is_a_copy_without_format():
    im = Image.open(io.BytesIO(png(2, 1, 0, [bytes([5, 6])])))
    assert im.format == "PNG"
    out = im.convert("L")
    assert out.format is None and px(out) == bytes([5, 6])


def test_no_mode_on_palette_with_transparency_gives_rgba():
    im = paletted([0, 1], [1, 2, 3, 4, 5, 6], trns=[0])
    assert im.convert().mode == "RGBA"
    assert px(im.convert()) == bytes([1, 2, 3, 0, 4, 5, 6, 255])
    assert paletted([0], [1, 2, 3]).convert().mode == "RGB"


@pytest.mark.parametrize("matrix,expected", [
    ([0.0, 0.0, 0.0, 2.5], [3]),
    ([0.0, 0.0, 0.0, -0.5], [0]),
    ([0.0, 0.0, 0.0, 255.6], [255]),
    ([0.5, 0.25, 0.125, 0.0], [5 + 5 + 5]),
    ([float("nan"), 0, 0, 0], [0]),
    ([float("inf"), 0, 0, 0], [255]),
])
def test_matrix_to_l(matrix, expected):
    assert list(px(rgb([(10, 20, 40)]).convert("L", matrix=matrix))) == expected


def test_matrix_shapes():
    im = rgb([(10, 20, 40)])
    assert list(px(im.convert("RGB", matrix=[1.0, 1.0, 0, 0]))) == [30, 0, 0]
    m12 = [0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]
    assert list(px(im.convert("RGB", matrix=m12))) == [40, 20, 11]
    one = Image.frombytes("1", (1, 1), bytes([255]))
    assert list(px(one.convert("L", matrix=[1 / 3] * 3 + [0]))) == [255]


def test_every_target_from_rgb_has_its_mode_and_size():
    im = rgb([(200, 100, 50), (0, 0, 0), (255, 255, 255)])
    for mode in MODES:
        out = im.convert(mode)
        assert out.mode == mode and out.size == (3, 1)


# ---- eager values -------------------------------------------------------------

def test_ycbcr_to_rgb():
    ycc = Image.frombytes("YCbCr", (2, 1), bytes([255, 0, 255, 128, 128, 128]))
    assert list(px(ycc.convert("RGB"))) == [255, 208, 28, 128, 128, 128]
    assert list(px(rgb([(255, 255, 255)]).convert("YCbCr"))) == [255, 128, 128]


def test_palette_to_rgb_l_and_1():
    im = paletted([0, 1], [10, 20, 30, 200, 210, 220])
    assert list(px(im.convert("RGB"))) == [10, 20, 30, 200, 210, 220]
    assert list(px(im.convert("L"))) == [18, 208]
    assert list(px(im.convert("1"))) == [0, 255]


def test_premultiply_round_trip():
    im = Image.frombytes("RGBA", (1, 1), bytes([100, 50, 0, 128]))
    pre = im.convert("RGBa")
    assert pre.mode == "RGBa" and list(px(pre)) == [50, 25, 0, 128]
    assert list(px(pre.convert("RGBA"))) == [99, 49, 0, 128]
    with pytest.raises(ValueError, match="^conversion from L to La not supported$"):
        Image.frombytes("L", (1, 1), b"\x05").convert("La")
    assert list(px(rgb([(9, 9, 9)]).convert("La"))) == [9, 255]


def test_i_to_16_bit_clamps_and_16_bit_keeps_values():
    i = Image.frombytes("I", (2, 1), struct.pack("<ii", -5, 70000))
    for mode in ["I;16", "I;16N"]:
        out = i.convert(mode)
        assert out.mode == mode
        assert struct.unpack("<2H", px(out)) == (0, 65535)
    wide = i.convert("I;16")
    assert struct.unpack("<2H", px(wide.convert("I;16L"))) == (0, 65535)
    assert struct.unpack("<2i", px(wide.convert("I"))) == (0, 65535)
    assert struct.unpack("<2f", px(wide.convert("I;16N").convert("F"))) == (0.0, 65535.0)


def test_i16b_to_i_keeps_stored_values():
    out = Image.frombytes("I;16B", (1, 1), bytes([0x12, 0x34])).convert("I")
    assert out.mode == "I" and struct.unpack("<i", px(out))[0] == 0x1234


def test_transparent_index_through_rgbx_rgba_and_pa():
    im = paletted([3, 1, 3], [i for k in range(4) for i in (k * 10, k * 20, k * 30)],
                  trns=[255, 255, 255, 0])
    rgbx = px(im.convert("RGBX"))
    assert [rgbx[4 * k + 3] for k in range(3)] == [0, 255, 0]
    rgba = px(im.convert("RGBA"))
    assert [rgba[4 * k + 3] for k in range(3)] == [0, 255, 0]
    pa = im.convert("PA")
    assert pa.mode == "PA" and list(px(pa)) == [3, 0, 1, 255, 3, 0]
    back = pa.convert("P")
    assert back.mode == "P" and list(px(back)) == [3, 1, 3]


def test_la_to_pa_carries_alpha():
    pa = Image.frombytes("LA", (2, 1), bytes([7, 0, 9, 77])).convert("PA")
    assert pa.mode == "PA" and list(px(pa)) == [7, 0, 9, 77]
    assert pa.getpalette_with_input("RGB")[:9] == [0, 0, 0, 1, 1, 1, 2, 2, 2]


# ---- Lab sources ------------------------------------------------------------------

def test_lab_source_reads_its_l_byte():
    lab = rgb([(255, 255, 255), (0, 0, 0)]).convert("LAB")
    raw = px(lab)
    assert list(px(lab.convert("L"))) == [raw[0], raw[3]]
    la = px(lab.convert("LA"))
    assert list(la) == [raw[0], 255, raw[3], 255]
    assert list(px(lab.convert("1", dither=0))) == [255 if raw[0] >= 128 else 0, 0]


# ---- bilevel and palette targets ------------------------------------------------

def test_bilevel_thresholds_and_diffusion():
    assert list(px(Image.frombytes("L", (2, 1), bytes([127, 128])).convert("1", dither=0))) == [0, 255]
    flat = px(Image.frombytes("L", (4, 1), bytes([128] * 4)).convert("1"))
    assert flat[0] == 0
    p = paletted([0, 1], [127, 127, 127, 128, 128, 128])
    assert list(px(p.convert("1"))) == [0, 255]


def grey_fs_model(values, w, h):
    e = [0] * (w + 1)
    out = []
    for y in range(h):
        carry = acc = prev = 0
        for x in range(w):
            t = carry + e[x + 1]
            v = values[y * w + x] + (abs(t) // 16) * (1 if t >= 0 else -1)
            c = min(255, max(0, v))
            o = 255 if v > 128 else 0
            out.append(o)
            err = c - o
            e[x] = 3 * err + acc
            acc = 5 * err + prev
            carry = 7 * err
            prev = err
        e[w] = acc
    return bytes(out)


def scalar_image(mode, values):
    h, w = values.shape
    return Image.frombytes(mode, (w, h), values.astype({"F": "<f4", "I": "<i4"}[mode]).tobytes())


def scalar_values(mode):
    v = np.random.default_rng(11).uniform(-40, 300, (4, 9))
    v[0] = 100  # flat grey: diffusion would scatter white dots into it
    v[1, :4] = [127.9, 128, 1e9, -1e9]
    return np.floor(v) if mode == "I" else v


@pytest.mark.parametrize("mode", ["F", "I"])
@pytest.mark.parametrize("dither", [None, 0, 1])
def test_f_and_i_reach_1_and_p_through_l_with_the_callers_dither(backends, mode, dither):
    v = scalar_values(mode)
    grey = np.trunc(np.clip(v, 0, 255)).astype(np.uint8)
    want_1 = (bytes(np.where(grey >= 128, 255, 0).astype(np.uint8)) if dither == 0
              else grey_fs_model([int(g) for g in grey.flat], 9, 4))
    kw = {} if dither is None else {"dither": dither}
    for simd in (False, True):
        backends(simd)
        im = scalar_image(mode, v).crop((0, 0, 9, 4))  # materialised by the active back end
        assert px(im.convert("1", **kw)) == want_1
        assert px(im.convert("P", **kw)) == bytes(grey.flat)  # the grey palette's own indices


SCALAR_TO_1 = """
    import json
    import numpy as np
    import _core_parallel as m
    if GPU_ACTIVE:
        m.enable_backend("gpu")
    v = np.random.default_rng(11).uniform(-40, 300, (4, 9))
    v[0] = 100
    for mode, dtype in (("F", "<f4"), ("I", "<i4")):
        for dither in (0, 1):
            im = m.Image.frombytes(mode, (9, 4), np.floor(v).astype(dtype).tobytes())
            out = im.transpose(0).convert("1", dither=dither)
            print(json.dumps([mode, dither, list(out.tobytes_unpacked())]))
"""


def test_f_and_i_to_1_give_the_cpu_bytes_on_the_gpu():
    from test_gpu_device import cpu_and_gpu
    cpu, gpu = cpu_and_gpu(SCALAR_TO_1)
    assert len(cpu) == 4 and gpu == cpu
    assert 255 not in cpu[0][2][:9]  # undithered flat 100 stays black


def test_floyd_steinberg_value_weights():
    # V = (299 R + 587 G + 114 B) / 1000 = 33 for RGB; the truncated grey 32 for RGBA.
    w, h = 23, 9
    got_rgb = px(Image.frombytes("RGB", (w, h), bytes([0, 30, 135] * (w * h))).convert("1"))
    got_rgba = px(Image.frombytes("RGBA", (w, h), bytes([0, 30, 135, 9] * (w * h))).convert("1"))
    assert got_rgb == grey_fs_model([33] * (w * h), w, h)
    assert got_rgba == grey_fs_model([32] * (w * h), w, h)
    assert got_rgb != got_rgba


@pytest.mark.parametrize("colour,index", [
    ((255, 0, 0), 15), ((28, 28, 28), 53), ((26, 26, 26), 0), ((255, 255, 255), 225),
    ((0, 0, 0), 0), ((3, 3, 3), 0),
])
def test_web_palette_entries(colour, index):
    out = rgb([colour]).convert("P", dither=0)
    assert out.mode == "P" and px(out) == bytes([index])
    pal = out.getpalette_with_input("RGB")
    assert len(pal) == 226 * 3


WEB = [(0, 0, 0)] * 10 + [(51 * (k % 6), 51 * (k // 6 % 6), 51 * (k // 36)) for k in range(216)]


def nearest_entry(pal, c):
    return min(range(len(pal)), key=lambda e: (sum((c[i] - pal[e][i]) ** 2 for i in range(3)), e))


def fs_model(rgb_bytes, w, h, pal=WEB, nearest=None):
    """Floyd-Steinberg onto a palette, written from its description; by
    default the web palette, searched with the two low bits cleared."""
    nearest = nearest or (lambda c: nearest_entry(pal, [v & 0xFC for v in c]))
    cache = {}
    err = [[0, 0, 0] for _ in range(w + 1)]
    out = []
    for y in range(h):
        carry = [0, 0, 0]
        p0 = [0, 0, 0]
        p1 = [0, 0, 0]
        for x in range(w):
            v = []
            for c in range(3):
                t = carry[c] + err[x + 1][c]
                q = abs(t) // 16 * (1 if t >= 0 else -1)
                v.append(min(255, max(0, rgb_bytes[3 * (y * w + x) + c] + q)))
            key = tuple(v)
            if key not in cache:
                cache[key] = nearest(key)
            e = cache[key]
            out.append(e)
            for c in range(3):
                d = v[c] - pal[e][c]
                err[x][c] = 3 * d + p0[c]
                p0[c] = 5 * d + p1[c]
                p1[c] = d
                carry[c] = 7 * d
        for c in range(3):
            err[w][c] = p0[c]
    return bytes(out)


def test_web_palette_diffusion_matches_model():
    w, h = 97, 61
    data = bytes(v for y in range(h) for x in range(w)
                 for v in ((x * 255) // (w - 1), (y * 255) // (h - 1), (x * y) % 256))
    out = Image.frombytes("RGB", (w, h), data).convert("P")
    assert px(out) == fs_model(data, w, h)


def test_rgba_to_palette_quantises():
    rng = np.random.default_rng(3)
    data = rng.integers(0, 256, (9, 13, 4), dtype=np.uint8)
    data[0, :3, 3] = 0
    im = Image.frombytes("RGBA", (13, 9), data.tobytes())
    p, q = im.convert("P"), im.quantize(256, method=2)
    assert px(p) == px(q) and p.palette_mode() == "RGBA"
    assert p.getpalette_with_input("RGBA") == q.getpalette_with_input("RGBA")
    pa = im.convert("PA")
    colour = Image.frombytes("RGB", (13, 9), data[:, :, :3].tobytes()).quantize(256, method=0)
    assert pa.mode == "PA"
    assert px(pa)[0::2] == px(colour) and px(pa)[1::2] == data[:, :, 3].tobytes()
    assert pa.getpalette_with_input("RGB") == colour.getpalette_with_input("RGB")


def test_empty_images_convert():
    im = Image.frombytes("RGB", (0, 3), b"")
    for mode in ["1", "L", "P", "PA", "CMYK", "I;16"]:
        out = im.convert(mode)
        assert out.size == (0, 3) and px(out) == b""


# ---- remap_palette and getpalette_with_input ---------------------------------------

def test_remap_palette_reorders_indices_and_palette():
    im = paletted([0, 1, 2], [10, 10, 10, 20, 20, 20, 30, 30, 30])
    out = im.remap_palette([2, 0, 1])
    assert list(px(out)) == [1, 2, 0]
    assert out.getpalette_with_input("RGB")[:9] == [30, 30, 30, 10, 10, 10, 20, 20, 20]
    assert list(px(im.remap_palette(b""))) == [0, 0, 0]
    with pytest.raises(TypeError, match="dest_map"):
        im.remap_palette("abc")


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def pasted(im, *args):
    im.paste(*args)
    return im


REMAP_GREY = [0, 1, 2, 200, 17, 90, 255]
REMAP_MAP = [(i + 22) % 256 for i in range(256)]
INDICES = [9, 60, 255, 0, 128, 33, 7]
MASK = [128, 0, 255, 1, 200, 64, 254]
# Steps after remapping an "L" image in the same chain see a "P" image: the
# index plane is blended as numbers, never looked up through a palette.
AFTER_REMAP = [
    ("paste P masked", lambda im: pasted(im, Wrap(Image.frombytes("P", (7, 1), bytes(INDICES))),
                                         None, Wrap(Image.frombytes("L", (7, 1), bytes(MASK)))),
     INDICES),
    ("paste index masked", lambda im: pasted(im, 77, (0, 0, 7, 1),
                                             Wrap(Image.frombytes("L", (7, 1), bytes(MASK)))),
     [77] * 7),
    ("composite P", lambda im: m.image_composite(
        im, Image.frombytes("P", (7, 1), bytes(INDICES)),
        Image.frombytes("L", (7, 1), bytes(255 - k for k in MASK))), INDICES),
]


@pytest.mark.parametrize("name,step,source", AFTER_REMAP, ids=[c[0] for c in AFTER_REMAP])
@pytest.mark.parametrize("simd", [False, True])
def test_steps_chained_after_a_remap_of_grey_see_the_index_plane(backends, simd, name, step,
                                                                 source):
    backends(simd)
    inverse = {d: i for i, d in enumerate(REMAP_MAP)}
    dest = np.array([inverse[g] for g in REMAP_GREY])
    s, k = np.array(source), np.array(MASK)
    expected = (s * k + dest * (255 - k) + 127) // 255
    for load in (False, True):
        im = Image.frombytes("L", (7, 1), bytes(REMAP_GREY)).remap_palette(REMAP_MAP)
        if load:
            im.load()
        out = step(im)
        assert out.mode == "P" and list(px(out)) == expected.tolist(), (name, load)


def test_getpalette_with_input():
    assert rgb([(1, 2, 3)]).getpalette_with_input() is None
    im = paletted([0], [1, 2, 3])
    assert im.getpalette_with_input()[:3] == [1, 2, 3]
    with pytest.raises(ValueError, match="unrecognized raw mode"):
        im.getpalette_with_input("XYZ")


# ---- peers ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def all_colours():
    v = np.arange(1 << 24, dtype=np.uint32)
    arr = np.stack([(v >> 16) & 255, (v >> 8) & 255, v & 255], axis=-1).astype(np.uint8)
    return arr.reshape(4096, 4096, 3)


def test_grey_and_ycbcr_within_one_of_opencv(all_colours):
    cv2 = pytest.importorskip("cv2")
    im = Image.frombytes("RGB", (4096, 4096), all_colours.tobytes())
    grey = np.frombuffer(px(im.convert("L")), np.uint8).reshape(4096, 4096)
    ref = cv2.cvtColor(all_colours, cv2.COLOR_RGB2GRAY)
    assert np.abs(grey.astype(int) - ref).max() <= 1
    ycc = np.frombuffer(px(im.convert("YCbCr")), np.uint8).reshape(4096, 4096, 3)
    ref = cv2.cvtColor(all_colours, cv2.COLOR_RGB2YCrCb)[..., [0, 2, 1]]
    assert np.abs(ycc.astype(int) - ref).max() <= 1


def test_drop_and_replicate_equal_numpy():
    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, (37, 53, 4), dtype=np.uint8)
    im = Image.frombytes("RGBA", (53, 37), rgba.tobytes())
    assert px(im.convert("RGB")) == rgba[..., :3].tobytes()
    grey = rgba[..., 0].copy()
    lim = Image.frombytes("L", (53, 37), grey.tobytes())
    assert px(lim.convert("RGB")) == np.repeat(grey[..., None], 3, axis=-1).tobytes()


# Sizes around the four-pixel steps and large enough for several bands.
@pytest.mark.parametrize("size", [(1, 1), (5, 1), (7, 3), (301, 257)])
def test_rgb_to_rgba_appends_opaque_alpha(size):
    w, h = size
    arr = np.random.default_rng(w * h).integers(0, 256, (h, w, 3), dtype=np.uint8)
    out = Image.frombytes("RGB", size, arr.tobytes()).convert("RGBA")
    want = np.dstack([arr, np.full((h, w), 255, np.uint8)])
    assert out.tobytes_encoded("RGBA", "raw", ()) == want.tobytes()
