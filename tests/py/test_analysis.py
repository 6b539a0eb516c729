import math
import struct

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
hooks = pytest.mark.skipif(not hasattr(m, "_with_hold"), reason="module built without test hooks")
rng = np.random.default_rng(17)


def img(mode, size, data):
    return Image.frombytes(mode, size, bytes(data))


def floats(size, values):
    return img("F", size, struct.pack(f"<{len(values)}f", *values))


def ints(size, values):
    return img("I", size, struct.pack(f"<{len(values)}i", *values))


def arr(a, mode):
    h, w = a.shape[:2]
    return img(mode, (w, h), np.ascontiguousarray(a, dtype=np.uint8).tobytes())


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


# ---- colour counts ----

POLYS = [3, 3, 3, 5, 3, 3, 29, 17, 9, 5, 83, 27, 43, 3, 45, 9, 39, 39, 9, 5, 3, 33, 27, 9, 71,
         39, 9, 5, 83]


def model_getcolors(keys, maxcolors):
    """Slot order of the counting table, probing as the image model does."""
    i = next(i for i in range(len(POLYS)) if (4 << i) > maxcolors)
    mask, poly = (4 << i) - 1, POLYS[i]
    table = {}
    for k in keys:
        s, d = mask & ~k, None
        while True:
            e = table.get(s)
            if e is None:
                if len(table) == maxcolors:
                    return None
                table[s] = [k, 1]
                break
            if e[0] == k:
                e[1] += 1
                break
            if d is None:
                d = (mask & (k ^ (k >> 3))) or mask
            else:
                d = (d << 1) & 0xFFFFFFFF
                if d > mask:
                    d ^= poly
            s = mask & (s + d)
    return [(table[s][1], table[s][0]) for s in sorted(table)]


def rgb_keys(a):
    a = a.reshape(-1, 3).astype(np.uint32)
    return (a[:, 0] | a[:, 1] << 8 | a[:, 2] << 16).tolist()


def as_rgb(key):
    return (key & 255, key >> 8 & 255, key >> 16 & 255)


def test_getcolors_black_and_white_rgb():
    im = img("RGB", (3, 1), [0, 0, 0, 255, 255, 255, 0, 0, 0])
    assert im.getcolors_formatted(256) == [(1, (255, 255, 255)), (2, (0, 0, 0))]
    assert im.getcolors_formatted(None) == im.getcolors_formatted(256)


@pytest.mark.parametrize("mode,size,data,maxcolors,expected", [
    ("L", (4, 1), [5, 1, 5, 9], 3, [(1, 1), (2, 5), (1, 9)]),
    ("L", (4, 1), [5, 1, 5, 9], 2, None),
    ("L", (4, 1), [5, 1, 5, 9], 0, None),
    ("L", (0, 1), [], 0, []),
    ("RGB", (0, 3), [], 0, []),
    ("RGB", (1, 1), [1, 2, 3], 0, None),
    ("L", (1, 1), [3], -1, None),
    ("LA", (1, 1), [7, 9], 4, [(1, (7, 9))]),
    ("RGBA", (1, 1), [1, 2, 3, 4], 4, [(1, (1, 2, 3, 4))]),
])
def test_getcolors_limits(mode, size, data, maxcolors, expected):
    assert img(mode, size, data).getcolors_formatted(maxcolors) == expected


def test_getcolors_exact_limit_and_one_more():
    a = np.arange(12, dtype=np.uint8).reshape(2, 2, 3) * 20
    im = arr(a, "RGB")
    assert len(im.getcolors_formatted(4)) == 4
    assert im.getcolors_formatted(3) is None


def test_getcolors_scalar_modes():
    assert sorted(floats((2, 1), [0.0, -0.0]).getcolors_formatted(4)) == [(1, -0.0), (1, 0.0)]
    assert [math.copysign(1, v) for _, v in floats((2, 1), [0.0, -0.0]).getcolors_formatted(4)] \
        in ([1, -1], [-1, 1])
    assert ints((2, 1), [-1, -1]).getcolors_formatted(4) == [(2, -1)]
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        img("I;16", (1, 1), [255, 255]).getcolors_formatted(-1)


def test_getcolors_table_limit():
    with pytest.raises(MemoryError) as info:
        img("RGB", (1, 1), [1, 2, 3]).getcolors_formatted(1 << 30)
    assert str(info.value) == ""
    assert img("L", (1, 1), [3]).getcolors_formatted(1 << 30) == [(1, 3)]
    # A huge limit on a small image counts in a sparse table.
    assert img("RGB", (1, 1), [1, 2, 3]).getcolors_formatted(1 << 29) == [(1, (1, 2, 3))]


@pytest.mark.parametrize("maxcolors", [256, 300, 1000])
def test_getcolors_matches_probe_model(maxcolors):
    palette = rng.integers(0, 256, (250, 3), dtype=np.uint8)
    a = palette[rng.integers(0, 250, (40, 30))]
    got = arr(a, "RGB").getcolors_formatted(maxcolors)
    want = model_getcolors(rgb_keys(a), maxcolors)
    assert got == [(c, as_rgb(k)) for c, k in want]
    colours, counts = np.unique(a.reshape(-1, 3), axis=0, return_counts=True)
    assert sorted(got) == sorted((int(n), tuple(int(x) for x in c)) for c, n in zip(colours, counts))


def test_getcolors_grey_shortcut_equals_table():
    g = rng.integers(0, 256, (256, 300), dtype=np.uint8)
    a = np.repeat(g[:, :, None], 3, axis=2)
    got = arr(a, "RGB").getcolors_formatted(1024)
    assert got == [(c, as_rgb(k)) for c, k in model_getcolors(rgb_keys(a), 1024)]


# ---- histograms ----

@pytest.mark.parametrize("mode,length", [("L", 256), ("P", 256), ("LA", 512), ("RGB", 768),
                                         ("YCbCr", 768), ("RGBA", 1024), ("CMYK", 1024)])
def test_histogram_lengths(mode, length):
    assert len(Image.new(mode, (3, 2), 0).histogram_with_input()) == length


def test_histogram_masks():
    im = img("LA", (4, 1), [1, 10, 2, 20, 3, 30, 4, 40])
    mask1 = Wrap(img("1", (4, 1), [0x40]))  # only the second pixel
    h = im.histogram_with_input(mask1)
    assert [i for i, c in enumerate(h) if c] == [2, 256 + 20]
    maskl = Wrap(img("L", (4, 1), [0, 0, 9, 9]))
    h = im.histogram_with_input(maskl)
    assert [i for i, c in enumerate(h) if c] == [3, 4, 256 + 30, 256 + 40]
    assert im.histogram_with_input(0) == im.histogram_with_input()
    with pytest.raises(ValueError, match="^images do not match$"):
        im.histogram_with_input(Wrap(Image.new("L", (3, 1), 0)))
    with pytest.raises(ValueError, match="^bad transparency mask$"):
        im.histogram_with_input(Wrap(Image.new("RGB", (4, 1), 0)))
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'load'$"):
        im.histogram_with_input(3)
    with pytest.raises(AttributeError, match="^'Wrap' object has no attribute 'load'$"):
        im.histogram_with_input(Wrap(3))


def nonzero_bins(h):
    return {i: c for i, c in enumerate(h) if c}


@pytest.mark.parametrize("im,bins", [
    (ints((3, 1), [-10, 0, 10]), {0: 1, 127: 1, 255: 1}),
    (floats((3, 1), [0.0, 0.5, 1.0]), {0: 1, 127: 1, 255: 1}),
    (floats((3, 1), [float("nan"), 0.5, 1.0]), {0: 3}),
    (ints((2, 2), [4] * 4), {}),
    (floats((2, 2), [0.25] * 4), {}),
    # 16-bit samples count whole, by their 8-bit grey rendering
    (img("I;16", (3, 1), [0, 0, 7, 0, 0, 1]), {0: 1, 7: 1, 255: 1}),
])
def test_histogram_scalar_binning(im, bins):
    h = im.histogram_with_input()
    assert len(h) == 256 and nonzero_bins(h) == bins


def test_histogram_scalar_errors():
    with pytest.raises(ValueError, match="^min/max not given$"):
        Image.new("I", (0, 3), 0).histogram_with_input()
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        floats((1, 1), [1.0]).histogram_with_input(Wrap(Image.new("L", (1, 1), 1)))


@pytest.mark.parametrize("mode,channels", [("L", 1), ("RGB", 3), ("RGBA", 4)])
def test_histogram_equals_opencv(mode, channels):
    cv2 = pytest.importorskip("cv2")
    a = rng.integers(0, 256, (700, 500, channels), dtype=np.uint8)  # several row chunks
    h = arr(a, mode).histogram_with_input()
    want = []
    for c in range(channels):
        want += cv2.calcHist([a], [c], None, [256], [0, 256]).astype(int).ravel().tolist()
    assert h == want


# ---- statistics ----

def test_stat_single_pixel():
    assert img("L", (1, 1), [7]).stat_formatted() == {
        "count": [1], "sum": [7.0], "sum2": [49.0], "mean": [7.0], "median": [7], "rms": [7.0],
        "var": [0.0], "stddev": [0.0], "extrema": [(7, 7)]}


@pytest.mark.parametrize("im,count,median,extrema", [
    (floats((2, 2), [0.5] * 4), [0], [255], [(255, 0)]),
    (ints((2, 1), [-10, 10]), [2], [255], [(0, 255)]),
])
def test_stat_scalar_modes(im, count, median, extrema):
    s = im.stat_formatted()
    assert (s["count"], s["median"], s["extrema"]) == (count, median, extrema)


def test_stat_masks():
    im = img("RGB", (2, 1), [1, 2, 3, 4, 5, 6])
    s = im.stat_formatted(Wrap(Image.new("L", (2, 1), 0)))
    assert s["count"] == [0] * 3 and s["median"] == [255] * 3 and s["extrema"] == [(255, 0)] * 3
    s = im.stat_formatted(Wrap(img("L", (2, 1), [0, 1])))
    assert s["sum"] == [4.0, 5.0, 6.0]
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'load'$"):
        im.stat_formatted(0)
    with pytest.raises(ValueError, match="^min/max not given$"):
        Image.new("I", (0, 2), 0).stat_formatted()


def test_stat_constant_band_has_zero_deviation():
    s = Image.new("L", (999, 7), 201).stat_formatted()
    assert s["var"] == [0.0] and s["stddev"] == [0.0]


def test_stat_equals_numpy():
    a = rng.integers(0, 256, (300, 200, 3), dtype=np.uint8)
    s = arr(a, "RGB").stat_formatted()
    v = a.reshape(-1, 3).astype(np.float64)
    for key, want in [("mean", v.mean(0)), ("rms", np.sqrt((v * v).mean(0))), ("var", v.var(0))]:
        assert s[key] == pytest.approx(want.tolist(), rel=1e-12)
    assert s["median"] == [int(x) for x in np.percentile(v, 50, axis=0, method="higher")]


# ---- extrema and projections ----

@pytest.mark.parametrize("im,expected", [
    (Image.new("L", (0, 5), 0), None),
    (Image.new("RGBA", (3, 0), 0), (None, None, None, None)),
    (img("L", (2, 1), [3, 200]), (3, 200)),
    (img("RGB", (2, 1), [1, 9, 4, 5, 2, 8]), ((1, 5), (2, 9), (4, 8))),
    (ints((2, 1), [-5, 7]), (-5, 7)),
    (floats((3, 1), [0.25, float("nan"), 2.0]), (0.25, 2.0)),
    (img("I;16", (2, 1), [0, 0, 255, 255]), (0, 65535)),
])
def test_getextrema(im, expected):
    assert im.getextrema_formatted() == expected


def test_getextrema_wrong_mode():
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        img("I;16B", (2, 1), [0, 0, 255, 255]).getextrema_formatted()


def test_getextrema_equals_numpy():
    a = rng.integers(0, 256, (600, 500, 4), dtype=np.uint8)
    want = tuple((int(a[..., c].min()), int(a[..., c].max())) for c in range(4))
    assert arr(a, "RGBA").getextrema_formatted() == want
    f = rng.normal(size=(500, 300)).astype(np.float32)
    im = img("F", (300, 500), f.tobytes())
    assert im.getextrema_formatted() == (float(f.min()), float(f.max()))


@pytest.mark.parametrize("im,expected", [
    (img("L", (4, 3), [0] * 6 + [1] + [0] * 5), ([0, 0, 1, 0], [0, 1, 0])),
    (floats((2, 2), [-0.0] * 4), ([0, 0], [0, 0])),
    (img("LAB", (2, 1), [0, 128, 128, 0, 0, 0]), ([0, 1], [1])),
    (img("I;16", (2, 1), [0, 0, 0, 0]), ([1, 1], [1])),
])
def test_getprojection(im, expected):
    assert im.getprojection() == expected


def test_getprojection_equals_numpy():
    a = (rng.random((900, 400)) < 0.0005).astype(np.uint8) * 9
    cols, rows = arr(a, "L").getprojection()
    assert cols == (a.any(0)).astype(int).tolist() and rows == (a.any(1)).astype(int).tolist()


# ---- bounding box and entropy ----

def bbox_numpy(set_mask):
    ys, xs = np.nonzero(set_mask)
    if len(xs) == 0:
        return None
    return (int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1)


def test_getbbox_cases():
    a = np.zeros((8, 6), np.uint8)
    assert arr(a, "L").getbbox(False) is None
    a[5, 3] = 1
    assert arr(a, "L").getbbox(False) == (3, 5, 4, 6)
    red = img("RGBA", (3, 2), [0] * 8 + [255, 0, 0, 0] + [0] * 12)
    assert red.getbbox(True) is None and red.getbbox(None) is None
    assert red.getbbox(False) == (2, 0, 3, 1)
    rgbx = img("RGBX", (2, 2), [0, 0, 0, 255] * 4)
    assert rgbx.getbbox(True) == (0, 0, 2, 2)
    f = floats((3, 2), [-0.0, -0.0, -0.0, -0.0, float("nan"), -0.0])
    assert f.getbbox(None) == (1, 1, 2, 2)
    i16 = img("I;16", (5, 3), [0] * 28 + [0, 1])  # 256 at (4, 2)
    assert i16.getbbox(None) == (4, 2, 5, 3)
    assert Image.new("L", (0, 4), 0).getbbox(False) is None
    with pytest.raises(TypeError):
        arr(a, "L").getbbox()
    with pytest.raises(TypeError):
        arr(a, "L").getbbox(1)


@pytest.mark.parametrize("density", [0.0, 0.00001, 0.0003, 0.01])
def test_getbbox_rgb_row_scan_equals_full_scan(density):
    a = ((rng.random((700, 300)) < density)[:, :, None] * rng.integers(1, 256, (700, 300, 3))).astype(np.uint8)
    want = bbox_numpy(a.any(2))
    assert arr(a, "RGB").getbbox(False) == want
    a[:3] = 0
    a[3, :, 0] = 5  # a fully set top row
    a[650, 100, 2] = 1
    box = arr(a, "RGB").getbbox(False)
    assert box == bbox_numpy(a.any(2)) and box[:3] == (0, 3, 300)


def entropy_numpy(*bands):
    h = np.concatenate([np.bincount(b.ravel(), minlength=256) for b in bands]).astype(np.float64)
    p = h[h > 0] / h.sum()
    return float(-(p * np.log2(p)).sum())


def test_entropy():
    one = Image.new("L", (5, 5), 9).entropy_with_input()
    assert one == 0.0 and math.copysign(1, one) == -1
    assert Image.new("RGB", (5, 5), 9).entropy_with_input() == pytest.approx(math.log2(3), abs=1e-12)
    im = Image.new("L", (3, 3), 9)
    assert math.copysign(1, im.entropy_with_input(Wrap(Image.new("L", (3, 3), 0)))) == -1
    assert im.entropy_with_input(0) == im.entropy_with_input(None) == im.entropy_with_input()
    with pytest.raises(ValueError, match="^images do not match$"):
        im.entropy_with_input(Wrap(Image.new("L", (2, 3), 1)))
    a = rng.integers(0, 256, (120, 80, 3), dtype=np.uint8)
    got = arr(a, "RGB").entropy_with_input()
    assert got == pytest.approx(entropy_numpy(a[..., 0], a[..., 1], a[..., 2]), rel=1e-12)
    mask = (rng.random((120, 80)) < 0.5).astype(np.uint8)
    got = arr(a, "RGB").entropy_with_input(Wrap(arr(mask, "L")))
    sel = a[mask != 0]
    assert got == pytest.approx(entropy_numpy(sel[:, 0], sel[:, 1], sel[:, 2]), rel=1e-12)


# ---- holds and signatures ----

@pytest.mark.parametrize("name,signature,doc", [
    ("getcolors_formatted", "($self, maxcolors)", "Return getcolors formatted as ZUD expects."),
    ("histogram_with_input", "($self, mask=None)", ""),
    ("stat_formatted", "($self, mask=None)", ""),
    ("getextrema_formatted", "($self)", "Return extrema formatted as ZUD expects."),
    ("getprojection", "($self)", ""),
    ("getbbox", "($self, alpha_only)", ""),
    ("entropy_with_input", "($self, mask=None)", ""),
])
def test_signatures(name, signature, doc):
    method = getattr(Image, name)
    assert method.__text_signature__ == signature
    assert (method.__doc__ or "") == doc


CALLS = {
    "getcolors_formatted": lambda im: im.getcolors_formatted(256),
    "getprojection": lambda im: im.getprojection(),
    "entropy_with_input": lambda im: im.entropy_with_input(),
    "histogram_with_input": lambda im: im.histogram_with_input(),
    "stat_formatted": lambda im: im.stat_formatted(),
    "getextrema_formatted": lambda im: im.getextrema_formatted(),
    "getbbox": lambda im: im.getbbox(None),
}
EXCLUSIVE = {"getcolors_formatted", "getprojection", "entropy_with_input"}


@hooks
@pytest.mark.parametrize("name", sorted(CALLS))
def test_holds(name):
    im = Image.new("RGB", (2, 2), 0)

    def probe():
        try:
            CALLS[name](im)
            return None
        except RuntimeError as e:
            return str(e)
    assert m._with_hold(im, "shared", probe) == ("Already borrowed" if name in EXCLUSIVE else None)
    assert m._with_hold(im, "exclusive", probe) == (
        "Already borrowed" if name in EXCLUSIVE else "Already mutably borrowed")


@hooks
@pytest.mark.parametrize("name", sorted(CALLS))
def test_materialisation_errors_reach_the_caller(name):
    broken = m._test_image("broken")
    with pytest.raises(ValueError, match="^broken pixels$"):
        CALLS[name](broken)
    if name == "getcolors_formatted":  # a negative limit still materialises first
        with pytest.raises(ValueError, match="^broken pixels$"):
            broken.getcolors_formatted(-1)
