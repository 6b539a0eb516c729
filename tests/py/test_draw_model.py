"""Drawn pixels against an independent model of the pixel rules, written here
in plain Python with the polygon crossings in numpy float32."""
import math
import random
import struct

import numpy as np
import pytest

import _core_parallel as m


W, H = 97, 61
f32 = np.float32
I32_MIN, I32_MAX = -2**31, 2**31 - 1


def sat(v):
    return max(I32_MIN, min(I32_MAX, int(v)))


def wrap(v):
    return (v + 2**31) % 2**32 - 2**31


class Canvas:
    def __init__(self):
        self.px = np.zeros((H, W), np.uint8)

    def put(self, x, y, ink):
        if 0 <= x < W and 0 <= y < H:
            self.px[y, x] = ink

    def span(self, y, xa, xb, ink):
        if 0 <= y < H:
            xa, xb = max(xa, 0), min(xb, W - 1)
            if xa <= xb:
                self.px[y, xa:xb + 1] = ink


# ---- straight shapes -------------------------------------------------------------

def line_walk(x0, y0, x1, y1):
    dx, dy = abs(x1 - x0), abs(y1 - y0)
    sx, sy = (1 if x1 >= x0 else -1), (1 if y1 >= y0 else -1)
    pts = []
    if x0 == x1:
        pts += [(x0, y0 + sy * k) for k in range(dy)]
    elif y0 == y1:
        pts += [(x0 + sx * k, y0) for k in range(dx)]
    else:
        xm = dx > dy
        big, small = (dx, dy) if xm else (dy, dx)
        x, y, err = x0, y0, 2 * small - big
        for _ in range(big):
            pts.append((x, y))
            if err >= 0:
                if xm:
                    y += sy
                else:
                    x += sx
                err -= 2 * big
            err += 2 * small
            if xm:
                x += sx
            else:
                y += sy
    pts.append((x1, y1))
    return pts


def quad(x0, y0, x1, y1, width):
    if (x0, y0) == (x1, y1):
        return None
    dx, dy = x1 - x0, y1 - y0
    length = math.sqrt(dx * dx + dy * dy)
    half = (width - 1) * 0.5
    big = sat(math.floor(half + 0.5)) / length
    small = sat(math.ceil(half - 0.5)) / length

    def r(v):
        return sat(math.ceil(v - 0.5) if v >= 0 else -math.ceil(-v - 0.5))
    A, B, C, D = r(small * dy), r(big * dy), r(small * dx), r(big * dx)
    return [(sat(x0 - A), sat(y0 + D)), (sat(x1 - A), sat(y1 + D)),
            (sat(x1 + B), sat(y1 - C)), (sat(x0 + B), sat(y0 - C))]


def edge(p, q):
    slope = f32(0) if p[1] == q[1] else f32(wrap(q[0] - p[0])) / f32(wrap(q[1] - p[1]))
    return dict(x0=p[0], y0=p[1], xmin=min(p[0], q[0]), xmax=max(p[0], q[0]),
                ymin=min(p[1], q[1]), ymax=max(p[1], q[1]), slope=slope)


def crossing(e, j):
    return (f32(j) - f32(e["y0"])) * e["slope"] + f32(e["x0"])


def round_away(x):
    return f32(math.floor(abs(float(x)) + 0.5) * (1 if x >= 0 else -1))


def polygon_spans(p, emit):
    n = len(p)
    if n < 2:
        return
    edges = [edge(p[0], p[1])]
    for i in range(2, n):
        if p[i][1] == p[i - 1][1] == p[i - 2][1]:
            if p[i - 2][0] < p[i - 1][0] < p[i][0]:
                edges[-1]["xmax"] = p[i][0]
                continue
            if p[i][0] < p[i - 1][0] < p[i - 2][0]:
                edges[-1]["xmin"] = p[i][0]
                continue
        edges.append(edge(p[i - 1], p[i]))
    if p[n - 1] != p[0]:
        edges.append(edge(p[n - 1], p[0]))
    for e in edges:
        if e["ymin"] == e["ymax"] and 0 <= e["ymin"] < H:
            if max(e["xmin"], 0) <= min(e["xmax"], W - 1):
                emit(e["ymin"], max(e["xmin"], 0), min(e["xmax"], W - 1))
    act = [e for e in edges if e["ymin"] != e["ymax"]]
    first = max(min(e["ymin"] for e in edges), 0)
    last = min(max(e["ymax"] for e in edges), H)
    if first > last or not act:
        return
    for j in range(first, last + 1):
        xs = []
        for k, e in enumerate(act):
            if not e["ymin"] <= j <= e["ymax"]:
                continue
            x = crossing(e, j)
            xs.append(x)
            if j < last and j == e["ymax"]:
                xs.append(x)
            elif (j == e["ymax"] or j == e["ymin"]) and k != 0 and e["slope"] != 0:
                r = round_away(x)
                V = j - 1 if j == e["ymax"] else j + 1
                for mm in act[:k]:
                    if not (j == mm["ymin"] or j == mm["ymax"]) or mm["slope"] == 0:
                        continue
                    if round_away(crossing(mm, j)) != r or not mm["ymin"] <= V <= mm["ymax"]:
                        continue
                    S = mm["slope"] * f32(V - mm["y0"]) + f32(mm["x0"])
                    N = f32(e["x0"]) + e["slope"] * f32(V - e["y0"])
                    if x > S + f32(1) and x > N + f32(1):
                        x = round_away(max(N, S)) + f32(1)
                    elif x < S - f32(1) and x < N - f32(1):
                        x = round_away(min(N, S)) - f32(1)
                    xs[-1] = x
                    break
        if j >= H or len(xs) < 2:
            continue
        xs.sort()
        for q in range(0, len(xs) - 1, 2):
            c0, c1 = float(xs[q]), float(xs[q + 1])
            xa = sat(math.floor(c0 + 0.5) if c0 >= 0 else -math.floor(0.5 - c0))
            xb = sat(math.ceil(c1 - 0.5) if c1 >= 0 else -math.ceil(-0.5 - c1))
            if xa < W and xb >= 0 and max(xa, 0) <= min(xb, W - 1):
                emit(j, max(xa, 0), min(xb, W - 1))


def model_line(c, x0, y0, x1, y1, ink, width):
    if width <= 1:
        for x, y in line_walk(x0, y0, x1, y1):
            c.put(x, y, ink)
        return
    q = quad(x0, y0, x1, y1, width)
    if q is None:
        c.put(x0, y0, ink)
    else:
        polygon_spans(q, lambda y, a, b: c.span(y, a, b, ink))


def model_polygon(c, pts, fill, outline, width):
    n = len(pts)
    if fill is not None:
        polygon_spans(pts, lambda y, a, b: c.span(y, a, b, fill))
    if outline is None or width == 0 or fill == outline:
        return
    if width == 1:
        for i in range(1, n + 1):
            for x, y in line_walk(*pts[i - 1], *pts[i % n]):
                c.put(x, y, outline)
        return
    mask = np.zeros((H, W), bool)

    def mark(y, a, b):
        mask[y, a:b + 1] = True
    polygon_spans(pts, mark)
    for i in range(n):
        a, b = pts[i], pts[(i + 1) % n]
        q = quad(*a, *b, 2 * width - 1)
        if q is None:
            if 0 <= a[0] < W and 0 <= a[1] < H and mask[a[1], a[0]]:
                c.put(*a, outline)
            continue

        def write(y, xa, xb):
            for x in range(xa, xb + 1):
                if mask[y, x]:
                    c.put(x, y, outline)
        polygon_spans(q, write)


def model_rect(c, x0, y0, x1, y1, fill, outline, width):
    if x1 < x0 or y1 < y0:
        return
    cols = x1 >= 0 and x0 < W
    if fill is not None and cols:
        for y in range(max(y0, 0), min(y1, H - 1) + 1):
            c.span(y, x0, x1, fill)
    if outline is None or width == 0:
        return
    ya, e = y0 + width, y1 - width + 1
    rows = range(ya, e) if ya < e else range(ya, e, -1)
    for i in range(width):
        for y in (y0 + i, y1 - i):
            if cols:
                c.span(y, x0, x1, outline)
        for x in (x1 - i, x0 + i):
            if 0 <= x < W:
                for y in rows:
                    c.put(x, y, outline)


# ---- ellipses ---------------------------------------------------------------------

class Quarter:
    def __init__(self, a, b):
        self.a2, self.b2 = a * a, b * b
        self.x, self.y, self.end, self.done = a, b % 2, (a % 2, b), False

    def err(self, X, Y):
        return abs(self.a2 * Y * Y + self.b2 * X * X - self.a2 * self.b2)

    def take(self):
        p = (self.x, self.y)
        if p == self.end:
            self.done = True
            return p
        ny = self.y + 2
        if self.x <= 1:
            self.y = ny
            return p
        best, pt = self.err(self.x, ny), (self.x, ny)
        if self.err(self.x - 2, ny) < best:
            best, pt = self.err(self.x - 2, ny), (self.x - 2, ny)
        if self.err(self.x - 2, self.y) < best:
            pt = (self.x - 2, self.y)
        self.x, self.y = pt
        return p


def ellipse_spans(w, h, width):
    if w < 0 or h < 0 or width <= 0:
        return
    outer = Quarter(w, h)
    row_y, outer_x = outer.take()[1], w
    d = I32_MAX if width > 2**30 else 2 * width - 2
    inner = None if (w < d or h < d) else Quarter(w - d, h - d)
    inner_x = leftmost = w % 2
    while True:
        Y, ox, ix = row_y, outer_x, inner_x
        finished = False
        while True:
            if outer.done:
                finished = True
                break
            p = outer.take()
            if p[1] > Y:
                row_y, outer_x = p[1], p[0]
                break
        while True:
            if inner is None or inner.done:
                inner_x = leftmost
                break
            q = inner.take()
            if q[1] > Y:
                inner_x = q[0]
                break
            ix = q[0]
        split = ix > 0 or ix < ox
        xs = 2 if ix == 0 else ix
        yield (-ox, -Y, -ix)
        if split:
            yield (xs, -Y, ox)
        if Y > 0:
            yield (-ox, Y, -ix)
            if split:
                yield (xs, Y, ox)
        if finished:
            return


def model_spans(c, x0, y0, w, h, spans, ink):
    for xa, Y, xb in spans:
        c.span(y0 + (h + Y) // 2, x0 + (w + xa) // 2, x0 + (w + xb) // 2, ink)


def model_ellipse(c, x0, y0, x1, y1, fill, outline, width):
    w, h = x1 - x0, y1 - y0
    if fill is not None:
        model_spans(c, x0, y0, w, h, ellipse_spans(w, h, w + h), fill)
    if outline is not None and width != 0 and fill != outline:
        model_spans(c, x0, y0, w, h, ellipse_spans(w, h, width), outline)


# ---- clipped ellipses ---------------------------------------------------------------

DEG, PI = 0.017453292519943295, 3.141592653589793


def hp(a, b, c):
    return ("hp", a, b, c)


def clip(node, xf, y, xt):
    if node is None:
        return [(xf, xt)]
    if node[0] == "hp":
        _, a, b, c = node
        t = b * float(y)
        if abs(a) < 1e-9:
            return [(xf, xt)] if t + c >= -1e-9 else []
        r = -(t + c) / a
        lo, hi = xf, xt
        if (a * xf + t) + c < 1e-9:
            lo = sat(round_half(max(xf, r)))
        if (a * xt + t) + c < 1e-9:
            hi = sat(round_half(min(xt, r)))
        return [(lo, hi)] if lo <= hi else []
    left, right = clip(node[1], xf, y, xt), clip(node[2], xf, y, xt)
    if node[0] == "and":
        return merge([(max(a[0], b[0]), min(a[1], b[1])) for a in left for b in right
                      if max(a[0], b[0]) <= min(a[1], b[1])])
    return merge(left + right)


def round_half(v):
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)


def merge(ivs):
    out = []
    for s, e in sorted(ivs):
        if out and s <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], e))
        else:
            out.append((s, e))
    return out


def transpose(node):
    if node is None:
        return None
    if node[0] == "hp":
        return ("hp", node[2], node[1], node[3])
    return (node[0], transpose(node[1]), transpose(node[2]))


def normalise(s, e):
    s, e = f32(s), f32(e)
    if e - s >= f32(360):
        return "full", s, e
    if s < 0:
        s = f32(360) - np.fmod(-s, f32(360))
    s = np.fmod(s, f32(360))
    ep = f32(360) - np.fmod(s - e, f32(360)) if e < s else np.fmod(e - s, f32(360))
    e = s + ep
    if e == s + f32(360):
        return "full", s, e
    return ("empty" if e == s else "part"), s, e


def arc_tree(w, h, s, e):
    if w < h:
        return transpose(arc_tree(h, w, f32(90) - e, f32(90) - s))
    if e - s >= f32(360):
        return None
    _, s, e = normalise(s, e)
    if e == s + f32(360):
        return None
    D = float((w + h) * (w - h))
    rs, re = float(s) * DEG, float(e) * DEG
    S = hp(-w * math.sin(rs), h * math.cos(rs), math.sin(float(s) * PI / 90) * D * 0.5)
    E = hp(w * math.sin(re), -h * math.cos(re), math.sin(float(e) * PI / 90) * (-D) * 0.5)
    op = "and" if e - s < f32(180) else "or"
    if np.fmod(e, f32(180)) == 0 or np.fmod(s, f32(180)) == 0:
        return (op, S, E)
    K, L = int(s / f32(180)), int(e / f32(180))

    def Yp(n):
        return hp(0, 1 if n % 2 == 0 else -1, 0)
    if (K + L) % 2:
        return ("or", ("and", Yp(K), S), ("and", Yp(L), E))
    g = 1 if (e < 180 or e > 540) else -1
    return (op, (op, S, E), hp(0, g, 0))


def chord_plane(w, h, s, e):
    rs, re = float(s) * DEG, float(e) * DEG
    a = h * math.sin(re) - h * math.sin(rs)
    b = w * math.cos(rs) - w * math.cos(re)
    return a, b, -(b * (h * math.sin(rs)) + (w * math.cos(rs)) * a)


def pie_tree(w, h, s, e):
    rs, re = float(s) * DEG, float(e) * DEG
    S, T = hp(-h * math.sin(rs), w * math.cos(rs), 0), hp(h * math.sin(re), -w * math.cos(re), 0)
    span = e - s
    if span < f32(90):
        return ("and", ("and", S, T), hp((w * math.cos(rs) + w * math.cos(re)) * 0.5,
                                         (h * math.sin(rs) + h * math.sin(re)) * 0.5, 0))
    return ("and" if span < f32(180) else "or", S, T)


def side_tree(w, h, width, t):
    r = float(t) * DEG
    u, v = w * math.cos(r), h * math.sin(r)
    d = math.sqrt(u * u + v * v) * width
    return ("and", ("and", hp(-v, u, d), hp(v, -u, d)), hp(u, v, 0))


def clipped(c, x0, y0, w, h, width, tree, ink):
    spans = []
    for xa, Y, xb in ellipse_spans(w, h, width):
        spans += [(a, Y, b) for a, b in clip(tree, xa, Y, xb)]
    model_spans(c, x0, y0, w, h, spans, ink)


def model_arc(c, x0, y0, x1, y1, ink, start, end, width):
    kind, s, e = normalise(start, end)
    w, h = x1 - x0, y1 - y0
    if kind == "full":
        model_spans(c, x0, y0, w, h, ellipse_spans(w, h, width), ink)
    elif kind == "part" and w >= 0 and h >= 0:
        clipped(c, x0, y0, w, h, width, arc_tree(w, h, s, e), ink)


def model_chord(c, x0, y0, x1, y1, fill, start, end, outline, width, pie=False):
    kind, s, e = normalise(start, end)
    w, h = x1 - x0, y1 - y0
    if kind == "full":
        return model_ellipse(c, x0, y0, x1, y1, fill, outline, width)
    if kind == "empty" or w < 0 or h < 0:
        return
    if pie:
        if fill is not None:
            clipped(c, x0, y0, w, h, w + h, pie_tree(w, h, s, e), fill)
    else:
        a, b, cc = chord_plane(w, h, s, e)
        if fill is not None:
            clipped(c, x0, y0, w, h, w + h + 1, hp(a, b, cc), fill)
    if outline is None or width == 0 or fill == outline:
        return
    if pie:
        clipped(c, x0, y0, w, h, w + h + 1, side_tree(w, h, width, s), outline)
        clipped(c, x0, y0, w, h, w + h + 1, side_tree(w, h, width, e), outline)
        cx = sat(round_half((x1 + x0 - width) * 0.5))
        cy = sat(round_half((y1 + y0 - width) * 0.5))
        model_spans(c, cx, cy, width - 1, width - 1, ellipse_spans(width - 1, width - 1, 2 * width - 2), outline)
        clipped(c, x0, y0, w, h, width, pie_tree(w, h, s, e), outline)
    else:
        far = -cc + 2.0 * width * math.sqrt(a * a + b * b)
        clipped(c, x0, y0, w, h, w + h + 1, ("and", hp(a, b, cc), hp(-a, -b, far)), outline)
        clipped(c, x0, y0, w, h, width, hp(a, b, cc), outline)


# ---- the comparison ------------------------------------------------------------------

def rnd_point(rng):
    return rng.randint(-40, W + 40), rng.randint(-40, H + 40)


def random_shape(rng, kind, ink, default):
    """A shape as (method, arguments) and its model. Colours are the values
    1 to 251 of the model's canvas; `default` is the value the model paints
    where a shape is given no colour. A model takes the canvas and whether
    the target is a float image."""
    width = rng.randint(0, 12)
    fill = ink if rng.random() < 0.5 else None
    outline = (ink + 1) % 256 if rng.random() < 0.7 else None
    drawn = outline if fill is not None or outline is not None else default
    if kind == "line":
        (x0, y0), (x1, y1) = rnd_point(rng), rnd_point(rng)
        return ("line", [x0, y0, x1, y1], ink, width), lambda c, float_target=False: model_line(c, x0, y0, x1, y1, ink, width)
    if kind == "polygon":
        pts = [rnd_point(rng) for _ in range(rng.randint(2, 7))]
        if rng.random() < 0.3:  # horizontal runs and repeated points
            pts.insert(1, (pts[0][0] + 5, pts[0][1]))
            pts.insert(2, (pts[0][0] + 9, pts[0][1]))
        flat = [v for p in pts for v in p]
        return (("polygon", flat, fill, outline, width),
                # Float images take no polygon outline.
                lambda c, float_target=False: model_polygon(c, pts, fill, None if float_target else drawn,
                                                            width))
    (x0, y0), (x1, y1) = rnd_point(rng), rnd_point(rng)
    if kind in ("arc", "chord", "pieslice"):
        # Reversed boxes are recorded too and draw nothing.
        if rng.random() < 0.9:
            x0, x1 = sorted((x0, x1))
            y0, y1 = sorted((y0, y1))
        start = rng.choice([rng.uniform(-720, 720), rng.randrange(-4, 5) * 90.0])
        end = rng.choice([rng.uniform(-720, 720), start + rng.uniform(0, 400), start])
        if kind == "arc":
            return (("arc", [x0, y0, x1, y1], start, end, ink, width),
                    lambda c, float_target=False: model_arc(c, x0, y0, x1, y1, ink, start, end, width))
        return ((kind, [x0, y0, x1, y1], start, end, fill, outline, width),
                lambda c, float_target=False: model_chord(c, x0, y0, x1, y1, fill, start, end, drawn, width,
                                      kind == "pieslice"))
    x0, x1 = sorted((x0, x1))
    y0, y1 = sorted((y0, y1))
    if kind == "rectangle":
        return (("rectangle", [x0, y0, x1, y1], fill, outline, width),
                lambda c, float_target=False: model_rect(c, x0, y0, x1, y1, fill, drawn, width))
    return (("ellipse", [x0, y0, x1, y1], fill, outline, width),
            lambda c, float_target=False: model_ellipse(c, x0, y0, x1, y1, fill, drawn, width))


DEFAULT = 255  # the model's value for the default ink; never a drawn colour


def rgb(v):
    return (v, v * 7 % 256, v * 13 % 256)


# Per target: (image mode, drawing mode, colour argument for a model value,
# the pixel bytes of a model value). The value DEFAULT stands for the mode's
# default ink.
TARGETS = {
    "L": ("L", None, lambda v: v, lambda v: bytes([v])),
    "LA": ("LA", None, lambda v: (v, 255 - v), lambda v: bytes([v, 255 - v] if v != DEFAULT else [255, 255])),
    "RGB": ("RGB", None, rgb, lambda v: bytes(rgb(v) if v != DEFAULT else (255,) * 3)),
    "RGBA": ("RGBA", None, lambda v: rgb(v) + (255 - v,),
             lambda v: bytes(rgb(v) + (255 - v,) if v != DEFAULT else (255,) * 4)),
    "I;16": ("I;16", None, lambda v: v * 257, lambda v: (v * 257 if v != DEFAULT else 65535).to_bytes(2, "little")),
    "F": ("F", None, lambda v: v + 0.5, lambda v: struct.pack("<f", v + 0.5 if v != DEFAULT else 1.0)),
    "RGBA over RGB": ("RGB", "RGBA", lambda v: rgb(v) + (255,),
                      lambda v: bytes(rgb(v) if v != DEFAULT else (255,) * 3)),
}


def draw_shapes(mode, draw_mode, colour, shapes):
    """Draws (method, arguments...) tuples through ImageDraw and returns the
    pixel bytes; colour arguments go through `colour`."""
    d = m.ImageDraw(m.Image.new(mode, (W, H), 0), draw_mode)
    for method, xy, *args in shapes:
        if method in ("line", "arc"):
            args[-2] = colour(args[-2])
        else:
            args[-3:-1] = [None if a is None else colour(a) for a in args[-3:-1]]
        getattr(d, method)(xy, *args)
    return d.image.tobytes_unpacked()


def expected_bytes(px, value_bytes):
    lut = np.frombuffer(b"".join(value_bytes(v) if v else bytes(len(value_bytes(1))) for v in range(256)),
                        np.uint8).reshape(256, -1)
    return lut[px].tobytes()


@pytest.mark.parametrize("kind", ["line", "polygon", "rectangle", "ellipse", "arc", "chord", "pieslice"])
def test_shapes_match_the_model(kind):
    rng = random.Random(f"draw-{kind}")
    for batch in range(40):
        shapes, models = [], []
        for k in range(25):
            shape, model = random_shape(rng, kind, 1 + (batch * 25 + k) % 250, DEFAULT)
            shapes.append(shape)
            models.append(model)
        cache = {}

        def model_of(mode, upto):
            key = (mode == "L", mode == "F", upto)
            if key not in cache:
                canvas = Canvas()
                for shape, model in zip(shapes[:upto], models[:upto]):
                    # On "L" a shape without colours has no ink and draws nothing.
                    if mode == "L" and shape[0] not in ("line", "arc") and shape[-3] is None \
                            and shape[-2] is None:
                        continue
                    model(canvas, mode == "F")
                cache[key] = canvas.px
            return cache[key]
        for name, (mode, draw_mode, colour, value_bytes) in TARGETS.items():
            got = draw_shapes(mode, draw_mode, colour, shapes)
            if got != expected_bytes(model_of(mode, 25), value_bytes):
                # Narrow down to the first shape that differs.
                for k in range(len(shapes)):
                    one = draw_shapes(mode, draw_mode, colour, shapes[:k + 1])
                    assert one == expected_bytes(model_of(mode, k + 1), value_bytes), (name, shapes[k])


# ---- loose agreement with OpenCV -------------------------------------------------

def near_boundary(mask):
    """Pixels within 1 px (8-neighbourhood) of a change in mask."""
    edge = np.zeros_like(mask)
    pad = np.pad(mask, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            edge |= pad[1 + dy:1 + dy + H, 1 + dx:1 + dx + W] != mask
    near = np.zeros_like(edge)
    pad = np.pad(edge, 1)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            near |= pad[1 + dy:1 + dy + H, 1 + dx:1 + dx + W]
    return near


@pytest.mark.parametrize("kind", ["polygon", "ellipse", "line"])
def test_close_to_opencv(kind):
    cv2 = pytest.importorskip("cv2")
    rng = random.Random(f"cv-{kind}")
    for _ in range(60):
        peer = np.zeros((H, W), np.uint8)
        if kind == "polygon":
            # Simple polygons: corners sorted by angle around a centre.
            cx, cy = rng.randint(0, W), rng.randint(0, H)
            angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(rng.randint(3, 6)))
            pts = [(cx + round(rng.uniform(8, 40) * math.cos(a)), cy + round(rng.uniform(8, 40) * math.sin(a)))
                   for a in angles]
            shape = ("polygon", [v for p in pts for v in p], 255, None, 1)
            cv2.fillPoly(peer, [np.array(pts, np.int32)], 255, cv2.LINE_8)
        elif kind == "ellipse":
            x0, y0 = rng.randint(-10, W), rng.randint(-10, H)
            w, h = 2 * rng.randint(4, 30), 2 * rng.randint(4, 30)
            shape = ("ellipse", [x0, y0, x0 + w, y0 + h], 255, None, 1)
            cv2.ellipse(peer, (x0 + w // 2, y0 + h // 2), (w // 2, h // 2), 0, 0, 360, 255, -1, cv2.LINE_8)
        else:
            (x0, y0), (x1, y1) = rnd_point(rng), rnd_point(rng)
            shape = ("line", [x0, y0, x1, y1], 255, 1)
            cv2.line(peer, (x0, y0), (x1, y1), 255, 1, cv2.LINE_8)
        ours = np.frombuffer(draw_shapes("L", None, int, [shape]), np.uint8).reshape(H, W) != 0
        diff = ours != (peer != 0)
        allowed = near_boundary(peer != 0) | near_boundary(ours)
        assert not (diff & ~allowed).any(), shape
