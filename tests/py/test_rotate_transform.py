"""rotate and transform: argument handling, fill resolution, the recorded
operation, and pixels against a slow reference of the sampling formulas."""
import math
import random
import struct
from fractions import Fraction

import numpy as np
import pytest

import _core_parallel as core
from _core_parallel import Image

USE = ("Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or "
       "Image.Resampling.BICUBIC (3)")


def img(mode, size=(4, 3)):
    return Image.new(mode, size, 0)


def op(im):
    return core._last_op(im)


# ---- rotate arguments ------------------------------------------------------

@pytest.mark.parametrize("mode, args, kwargs, want", [
    ("L", (360,), {}, {"angle": 0.0, "nearest": True, "filter": 0}),
    ("L", (720,), {"resample": 1}, {"angle": 0.0, "nearest": False, "filter": 0}),
    ("L", (-90,), {"resample": 0}, {"angle": 270.0}),
    ("L", (-1e-20,), {"resample": 0}, {"angle": 360.0}),
    ("L", (10,), {"resample": 2}, {"filter": 1, "nearest": False}),
    ("L", (10,), {"resample": "BICUBIC"}, {"filter": 2, "nearest": False}),
    ("L", (10,), {"resample": 0, "center": ()}, {"center": None, "translate": None}),
    ("L", (10,), {"resample": 0, "center": (1, 2, 3), "translate": [4, 5]},
     {"center": (1.0, 2.0), "translate": (4.0, 5.0)}),
    ("P", (45,), {"resample": 3, "expand": True}, {"filter": 0, "nearest": True, "expand": True}),
    ("LA", (10,), {"resample": 0, "fillcolor": (7, 200)}, {"fill": 7 | 7 << 8 | 7 << 16 | 200 << 24}),
    ("RGB", (10,), {"resample": 0, "fillcolor": "#010203"}, {"fill": 0x030201}),
])
def test_rotate_records(mode, args, kwargs, want):
    rec = op(img(mode).rotate(*args, **kwargs))
    assert rec["op"] == "Rotate"
    for key, value in want.items():
        assert rec[key] == value, key


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((90,), {}, ValueError, f"Unknown resampling filter (None). {USE}"),
    ((45,), {"resample": 1}, ValueError, f"Image.Resampling.LANCZOS (1) cannot be used. {USE}"),
    ((45,), {"resample": 5}, ValueError, f"Image.Resampling.HAMMING (5) cannot be used. {USE}"),
    ((45,), {"resample": -1}, ValueError, f"Unknown resampling filter (-1). {USE}"),
    ((45,), {"resample": "bilinear"}, ValueError, f"Unknown resampling filter (bilinear). {USE}"),
    ((float("nan"),), {"resample": 0, "expand": True}, ValueError, "cannot convert float NaN to integer"),
    ((10,), {"resample": 0, "center": (5,)}, IndexError, "tuple index out of range"),
    ((10,), {"resample": 0, "center": 5}, TypeError, "'int' object is not subscriptable"),
    ((10,), {"resample": 0, "center": [], "translate": (1,)}, IndexError, "tuple index out of range"),
    ((10,), {"resample": 0, "fillcolor": 1.5}, TypeError, "color must be int or tuple"),
])
def test_rotate_refusals(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        img("L").rotate(*args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("angle", [float("nan"), float("inf"), -float("inf")])
def test_an_expanded_turn_by_a_non_finite_angle_names_the_angle(angle):
    # The host's own words, and a note that says which argument and why.
    with pytest.raises(ValueError) as e:
        img("RGB", (40, 30)).rotate(angle, resample=2, expand=True)
    assert str(e.value) == "cannot convert float NaN to integer"
    assert e.value.__notes__ == ["angle must be finite to compute the expanded size"]


FAR = "is too far from the image to compute the expanded size"
NOT_FINITE = "must be finite to compute the expanded size"


@pytest.mark.parametrize("kwargs, text", [
    ({"center": (1e300, 1e300)}, "center " + FAR),
    ({"center": (0, -1e300)}, "center " + FAR),
    ({"center": (float("inf"), 0)}, "center " + NOT_FINITE),
    ({"center": (5, float("nan"))}, "center " + NOT_FINITE),
    ({"translate": (1e300, 0)}, "translate " + FAR),
    ({"center": (20, 15), "translate": (0, float("-inf"))}, "translate " + NOT_FINITE),
])
def test_an_expanded_turn_about_a_far_point_names_it(kwargs, text):
    # The corners' coordinates swallow the 40 x 30 extent: no expanded size
    # is left, and the call says which argument took it.
    with pytest.raises(ValueError) as e:
        img("RGB", (40, 30)).rotate(45, resample=2, expand=True, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs", [{"center": (1e300, 1e300)}, {"translate": (float("nan"), 0)}])
def test_far_points_without_expand_keep_the_size(kwargs):
    assert img("RGB", (40, 30)).rotate(45, resample=2, **kwargs).size == (40, 30)


def test_nan_angle_without_expand_is_recorded():
    assert math.isnan(op(img("L").rotate(float("nan"), resample=2))["angle"])


# ---- fills and transform dispatch --------------------------------------------

IDENTITY = (1, 0, 0, 0, 1, 0)


@pytest.mark.parametrize("mode, fill, word, index", [
    ("RGB", 16711935, 0x00FF00FF, None),
    ("RGB", (1, 2, 3, 4), 0x030201, None),
    ("RGBA", (300, -5, 7), 0xFF0700FF, None),
    ("L", 300, 255, None),
    ("I", -1, 0xFFFFFFFF, None),
    ("I;16", 70000, 4464, None),
    ("F", 1.5, struct.unpack("<I", struct.pack("<f", 1.5))[0], None),
    ("F", 3, struct.unpack("<I", struct.pack("<f", 3.0))[0], None),
    ("P", 300, 0xFF0000FF, 255),
    ("CMYK", "red", 0xFF0000FF, None),
    ("RGB", None, 0, None),
])
def test_transform_fills(mode, fill, word, index):
    rec = op(img(mode).transform((2, 2), 0, IDENTITY, fillcolor=fill))
    assert rec["fill"] == word and rec["fill_index"] == index
    assert rec["clear_outside"] == (fill is None)


@pytest.mark.parametrize("mode, fill, exc, text", [
    ("F", (1.5, 2.5), TypeError, "must be real number, not tuple"),
    ("L", (1, 2), TypeError, "color must be int or single-element tuple"),
    ("RGB", (1, 2), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("P", (10, 20, 30, 128), ValueError, "cannot add non-opaque RGBA color to RGB palette"),
    ("P", (10, 300, 30), ValueError, "bytes must be in range(0, 256)"),
    ("RGB", 1.5, TypeError, "color must be int or tuple"),
])
def test_fill_refusals(mode, fill, exc, text):
    with pytest.raises(exc) as e:
        img(mode).transform((2, 2), 0, IDENTITY, fillcolor=fill)
    assert str(e.value) == text


@pytest.mark.parametrize("method, data, kwargs, exc, text", [
    (2, list(range(7)), {}, ValueError, "wrong number of matrix entries"),
    (3, list(range(7)), {}, IndexError, "tuple index out of range"),
    (0, (1, 2, 3, 4, 5), {}, ValueError, "wrong number of matrix entries"),
    (1, (0, 0, 20), {}, ValueError, "not enough values to unpack (expected 4, got 3)"),
    (9, [], {}, ValueError, "unknown transformation method"),
    (0, None, {}, ValueError, "missing method data"),
    (0, IDENTITY, {"resample": 4}, ValueError, f"Image.Resampling.BOX (4) cannot be used. {USE}"),
    (4, [((0, 0, 1), (0,) * 8)], {}, IndexError, "tuple index out of range"),
    (4, [[[0] * 4, [0] * 8, [0]]], {}, ValueError, "too many values to unpack (expected 2)"),
    (4, [[[0] * 4]], {}, ValueError, "not enough values to unpack (expected 2, got 1)"),
    (4, "ab", {}, ValueError, "not enough values to unpack (expected 2, got 1)"),
])
def test_transform_refusals(method, data, kwargs, exc, text):
    with pytest.raises(exc) as e:
        img("RGB").transform((10, 10), method, data, **kwargs)
    assert str(e.value) == text


def test_transform_recording():
    rec = op(img("RGB").transform((10, 10), 1, (0, 0, 20, 20)))
    assert (rec["method"], rec["data"]) == (0, [2, 0, 0, 0, 2, 0])
    rec = op(img("RGB").transform((10, 10), 2, [1, 0, 0, 0, 1, 0, 0, 0, 9, 9], resample=3))
    assert (rec["method"], rec["filter"], rec["data"]) == (1, 2, [1, 0, 0, 0, 1, 0, 0, 0])
    mesh = [((0, 0, 5, 5), tuple(range(8))), ((5, 0, 10, 5), tuple(range(10, 18)))]
    rec = op(img("P").transform((10, 10), 4, mesh, resample=2))
    assert rec["method"] == 3 and rec["filter"] == 0
    assert rec["data"] == [0, 0, 5, 5, *range(8), 5, 0, 10, 5, *range(10, 18)]


@pytest.mark.parametrize("mode, fill, pixel", [
    ("RGB", (1, 2, 3), bytes([1, 2, 3])),
    ("LA", (9, 77), bytes([9, 77])),
    ("P", 5, bytes([5])),
])
def test_empty_mesh_is_a_blank_image(mode, fill, pixel):
    out = img(mode).transform((8, 8), 4, [], fillcolor=fill)
    assert (out.mode, out.size) == (mode, (8, 8))
    assert out.tobytes_unpacked() == pixel * 64


def test_quarter_turn_with_expand_is_numpy_rot90():
    a = np.arange(18, dtype=np.uint8).reshape(2, 3, 3)
    out = Image.frombytes("RGB", (3, 2), a.tobytes()).rotate(90, resample=0, expand=True)
    assert out.size == (2, 3)
    assert np.array_equal(np.frombuffer(out.tobytes_unpacked(), np.uint8).reshape(3, 2, 3), np.rot90(a, 1))


# ---- reference of the sampling formulas ---------------------------------------

def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


f32 = np.float32


def clampi(i, n):
    return 0 if i < 0 else (n - 1 if i >= n else i)


def store8(v):
    return 0 if not v > 0 else (255 if v >= 255 else int(v))


def store_i32(v):
    return 0 if math.isnan(v) else int(min(max(v, -2147483648.0), 2147483647.0))


def cubic(q0, q1, q2, q3, t):
    c3 = ((q1 - q0) - q2) + q3
    c2 = fma(q0 - q1, 2.0, q2) - q3
    return fma(t, fma(t, fma(t, c3, c2), q2 - q0), q1)


class Src:
    """A source plane: pixels of n samples (ints, or float32 for "F")."""

    def __init__(self, mode, w, h, rng):
        self.mode, self.w, self.h = mode, w, h
        self.n = {"L": 1, "RGB": 3, "RGBX": 4, "I": 1, "F": 1}[mode]
        if mode == "I":
            self.px = [[rng.randrange(-2**31, 2**31)] for _ in range(w * h)]
            raw = struct.pack(f"<{w * h}i", *(p[0] for p in self.px))
        elif mode == "F":
            vals = [float(f32(rng.uniform(-1000, 1000))) for _ in range(w * h)]
            self.px = [[f32(v)] for v in vals]
            raw = struct.pack(f"<{w * h}f", *vals)
        else:
            raw = bytes(rng.randrange(256) for _ in range(w * h * self.n))
            self.px = [list(raw[i * self.n:(i + 1) * self.n]) for i in range(w * h)]
        self.image = Image.frombytes(mode, (w, h), raw)

    def at(self, i, j, k=0):
        return self.px[clampi(j, self.h) * self.w + clampi(i, self.w)][k]

    def sample8(self, u, v, k, bicubic):
        xf, yf = u - 0.5, v - 0.5
        i0, j0 = math.floor(xf), math.floor(yf)
        dx, dy = xf - i0, yf - j0
        p = lambda i, j: float(self.at(i, j, k))
        if bicubic:
            r = [cubic(p(i0 - 1, j), p(i0, j), p(i0 + 1, j), p(i0 + 2, j), dx) for j in range(j0 - 1, j0 + 3)]
            return store8(cubic(*r, dy))
        top = fma(p(i0 + 1, j0) - p(i0, j0), dx, p(i0, j0))
        bottom = fma(p(i0 + 1, j0 + 1) - p(i0, j0 + 1), dx, p(i0, j0 + 1))
        return store8(fma(bottom - top, dy, top))

    def sample32(self, u, v, bicubic):
        xf, yf = u - 0.5, v - 0.5
        i0, j0 = math.floor(xf), math.floor(yf)
        dx, dy = xf - i0, yf - j0
        s = self.at
        if self.mode == "I":
            if bicubic:
                r = []
                for j in range(j0 - 1, j0 + 3):
                    q0, q1, q2, q3 = (s(i, j) for i in range(i0 - 1, i0 + 3))
                    c3, c2, c1 = float(q1 - q0 - q2 + q3), float(2 * (q0 - q1) + q2 - q3), float(q2 - q0)
                    r.append(fma(dx, fma(dx, fma(dx, c3, c2), c1), float(q1)))
                C3 = ((r[1] - r[0]) - r[2]) + r[3]
                C2 = (2.0 * (r[0] - r[1]) + r[2]) - r[3]
                value = fma(dy, fma(dy, fma(dy, C3, C2), r[2] - r[0]), r[1])
            else:
                a, b, c, d = s(i0, j0), s(i0 + 1, j0), s(i0, j0 + 1), s(i0 + 1, j0 + 1)
                top = float(a) + dx * float(b - a)
                bottom = float(c) + dx * float(d - c)
                value = dy * (bottom - top) + top
            return struct.pack("<i", store_i32(value))
        if bicubic:
            r = []
            for j in range(j0 - 1, j0 + 3):
                q0, q1, q2, q3 = (s(i, j) for i in range(i0 - 1, i0 + 3))
                c3 = ((q1 - q0) - q2) + q3
                c2 = (f32(2) * (q0 - q1) + q2) - q3  # the doubling is exact: one rounding
                c1 = q2 - q0
                r.append(fma(dx, fma(dx, fma(dx, float(c3), float(c2)), float(c1)), float(q1)))
            value = cubic(*r, dy)
        else:
            a, b, c, d = s(i0, j0), s(i0 + 1, j0), s(i0, j0 + 1), s(i0 + 1, j0 + 1)
            top = fma(float(b - a), dx, float(a))
            bottom = fma(float(d - c), dx, float(c))
            value = fma(bottom - top, dy, top)
        return struct.pack("<f", f32(value))

    def fill(self):
        if self.mode == "I":
            return struct.pack("<i", 7)
        if self.mode == "F":
            return struct.pack("<f", 7.0)
        return b"\x07" * self.n

    def sample(self, u, v, bicubic):
        if self.mode in ("I", "F"):
            return self.sample32(u, v, bicubic)
        return bytes(self.sample8(u, v, k, bicubic) for k in range(self.n))

    def fill_arg(self):
        return 7 if self.n == 1 else (7,) * self.n


def inside(src, u, v):
    return math.isfinite(u) and math.isfinite(v) and 0 <= u < src.w and 0 <= v < src.h


def ref_transform(src, w, h, method, data, bicubic):
    out = []
    fused = src.mode in ("I", "F") or method == "mesh"
    if method == "mesh":
        grid = [src.fill()] * (w * h)
        for at in range(0, len(data) - 11, 12):
            b = [int(x) for x in data[at:at + 4]]
            q = data[at + 4:at + 12]
            kx, ky = 1.0 / (b[2] - b[0]), 1.0 / (b[3] - b[1])
            co = quad_coeffs(q, kx, ky)
            for y in range(max(b[1], 0), min(b[3], h)):
                for x in range(max(b[0], 0), min(b[2], w)):
                    u, v = quad_pos(co, (x - b[0]) + 0.5, (y - b[1]) + 0.5, True)
                    if inside(src, u, v):
                        grid[y * w + x] = src.sample(u, v, bicubic)
        return b"".join(grid)
    if method == "quad":
        co = quad_coeffs(data, 1.0 / w, 1.0 / h)
    for y in range(h):
        yy = y + 0.5
        for x in range(w):
            xx = x + 0.5
            if method == "affine":
                a, b_, c, d, e, f = data
                u, v = fma(a, xx, b_ * yy) + c, fma(d, xx, e * yy) + f
            elif method == "perspective":
                a, b_, c, d, e, f, g, hh = data
                den = fma(g, xx, hh * yy) + 1.0
                u, v = (fma(a, xx, b_ * yy) + c) / den, (fma(d, xx, e * yy) + f) / den
            else:
                u, v = quad_pos(co, xx, yy, fused)
            out.append(src.sample(u, v, bicubic) if inside(src, u, v) else src.fill())
    return b"".join(out)


def quad_coeffs(q, kx, ky):
    return [(q[0], (q[6] - q[0]) * kx, (q[2] - q[0]) * ky, ((((q[4] - q[2]) - q[6]) + q[0]) * kx) * ky),
            (q[1], (q[7] - q[1]) * kx, (q[3] - q[1]) * ky, ((((q[5] - q[3]) - q[7]) + q[1]) * kx) * ky)]


def quad_pos(co, xx, yy, fused):
    res = []
    for a0, a1, a2, a3 in co:
        if fused:
            res.append(fma(a3 * xx, yy, fma(a2, yy, fma(a1, xx, a0))))
        else:
            res.append(((xx * a3) * yy) + ((a2 * yy) + ((a1 * xx) + a0)))
    return res


def ref_rotate(src, angle, bicubic, expand):
    W, H = src.w, src.h
    R = lambda t: float(f"{t:.15f}")
    theta = -0.017453292519943295 * angle
    c, s, n = R(math.cos(theta)), R(math.sin(theta)), R(-math.sin(theta))
    cx, cy = W * 0.5, H * 0.5
    X0, Y0 = (-cx) - 0.0, (-cy) - 0.0
    a2, a5 = (c * X0 + s * Y0) + cx, (n * X0 + c * Y0) + cy
    w, h = W, H
    if expand:
        xs = [(c * x + s * y) + a2 for x, y in ((0, 0), (W, 0), (W, H), (0, H))]
        ys = [(n * x + c * y) + a5 for x, y in ((0, 0), (W, 0), (W, H), (0, H))]
        w, h = math.ceil(max(xs)) - math.floor(min(xs)), math.ceil(max(ys)) - math.floor(min(ys))
        txp, typ = (w - W) * -0.5, (h - H) * -0.5
        a2, a5 = a2 + (c * txp + s * typ), a5 + (c * typ + n * txp)
    out = []
    for y in range(h):
        py = y + 0.5
        for x in range(w):
            xin, yin = fma(c, x + 0.5, s * py) + a2, fma(n, x + 0.5, c * py) + a5
            if src.mode in ("I", "F"):
                ok = 0 <= xin < W and 0 <= yin < H
                out.append(src.sample32(xin, yin, bicubic) if ok else src.fill())
                continue
            xx, yy = xin + (-0.5), yin + (-0.5)
            if not (xx >= -0.5 and yy >= -0.5 and xx < W - 0.5 and yy < H - 0.5):
                out.append(src.fill())
                continue
            px = []
            for k in range(src.n):
                p = lambda i, j: float(src.at(i, j, k))
                if bicubic:
                    x0, y0 = math.floor(xx), math.floor(yy)
                    dx, dy = xx - x0, yy - y0
                    r = [cubic(p(x0 - 1, j), p(x0, j), p(x0 + 1, j), p(x0 + 2, j), dx) for j in range(y0 - 1, y0 + 3)]
                    px.append(store8(cubic(*r, dy)))
                else:
                    cxx, cyy = min(max(xx, 0.0), W - 1.0), min(max(yy, 0.0), H - 1.0)
                    x0, y0 = math.floor(cxx), math.floor(cyy)
                    dx, dy = cxx - x0, cyy - y0
                    x1, y1 = min(x0 + 1, W - 1), min(y0 + 1, H - 1)
                    t = fma(p(x1, y0) - p(x0, y0), dx, p(x0, y0))
                    b = fma(p(x1, y1) - p(x0, y1), dx, p(x0, y1))
                    px.append(store8(fma(b - t, dy, t)))
            out.append(bytes(px))
    return (w, h), b"".join(out)


MAPPINGS = {
    "affine": [0.8, 0.35, -0.4, -0.3, 0.9, 0.7],
    "perspective": [0.9, 0.2, 0.1, -0.15, 1.1, 0.3, 0.02, -0.03],
    "quad": [0.3, 0.2, -0.1, 4.8, 5.7, 5.2, 6.1, 0.4],
    "mesh": [0, 0, 4, 6, 0.1, 0.2, 0.3, 5.1, 3.2, 4.9, 3.3, -0.2,
             -2, 1, 5, 5, 2.9, 0.1, 3.1, 4.7, 6.3, 5.2, 5.9, 0.3,
             4, 0, 7, 6, 1.5, 1.5, 1.5, 3.5, 3.5, 3.5, 3.5, 1.5],
}
METHOD_CODE = {"affine": 0, "perspective": 2, "quad": 3}


# The larger source puts most taps inside the image, away from its edges.
@pytest.mark.parametrize("size", [(6, 5), (13, 11)])
@pytest.mark.parametrize("mode", ["L", "RGB", "RGBX", "I", "F"])
@pytest.mark.parametrize("resample", [2, 3])
@pytest.mark.parametrize("method", ["affine", "perspective", "quad", "mesh", "rotate"])
def test_pixels_match_reference(mode, resample, method, size):
    rng = random.Random(f"{mode}{resample}{method}{size}")
    src = Src(mode, *size, rng)
    bicubic = resample == 3
    if method == "rotate":
        size, want = ref_rotate(src, 23.5, bicubic, expand=True)
        out = src.image.rotate(23.5, resample=resample, expand=True, fillcolor=src.fill_arg())
        assert out.size == size
    else:
        data = MAPPINGS[method]
        want = ref_transform(src, 7, 6, method, data, bicubic)
        arg = [(data[i:i + 4], data[i + 4:i + 12]) for i in range(0, len(data), 12)] \
            if method == "mesh" else data
        out = src.image.transform((7, 6), METHOD_CODE.get(method, 4), arg, resample=resample,
                                  fillcolor=src.fill_arg())
    assert out.tobytes_unpacked() == want
