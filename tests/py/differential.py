"""Random pipelines drawn from the public API, run with the CPU alone, with
"simd", with "gpu" and with both. Every run must give the CPU's modes, sizes,
bytes and error messages and leave the random generator where the CPU's
leaves it, and its telemetry must name a back end that is active.

    python3 tests/py/differential.py 0-499        # seeds 0 to 499
    python3 tests/py/differential.py 17 --show    # one seed's steps
    python3 tests/py/differential.py 0-999 --long 0-99   # fewer long ones

A seed fixes seven pipelines: a short one (a source, now and then a noise
image, and a few steps, a random spread and a two-image step with the
current value as both operands among them; a channel operation's operand is
now and then of another size), a long one (6 to 14 steps with several
changes of mode, put-alpha and merge among them, reads midway, and operands
taken from the chain's own earlier values), an edge one (an empty or
one-pixel image drawn on and put through multiply then screen), a fill one
(a change of mode, then a step that fills with the mode's default: a pad
without a colour, a crop past the edges, a rotation without a fill...), and
a file one (a file of any mode the module writes in any format that takes
it, opened, then one to three steps), an empty one (an image without
pixels of any mode, a file cut to nothing among them, then a step that
gives it pixels again: a resize, a pad, a crop past the edges...), and an
operand one (two to four random images over chains that read pending
images nested one to three deep, now and then failing in an operand, in
their own chain or in their source, read at once, then each read). Each
runs twice on every back-end set: chained, and step by step with every
step's result loaded before the next (a file pipeline loads only the opened
file, so it compares the file not yet decoded with the file loaded first,
palettes included; an operand pipeline loads each random image as it is
made, which is what reading them at once must draw); each must give the
CPU's result of the same run, the
two runs the same result (or both an error), and every result as many bytes
as its mode holds. Each back-end set runs in a child process of its own
(the GPU stays active in it), seeds are split between the children, and the
parent compares their records.
"""
import argparse
import hashlib
import io
import json
import os
import random
import struct
import subprocess
import sys
import traceback

CONFIGS = {"cpu": (), "simd": ("simd",), "gpu": ("gpu",), "both": ("gpu", "simd")}

# The byte orders of 16-bit grey: sources of the file and empty pipelines.
GREY16_ORDERS = ["I;16L", "I;16B", "I;16N"]
BANDS = {"1": 1, "L": 1, "P": 1, "LA": 2, "La": 2, "PA": 2, "RGB": 3, "YCbCr": 3, "LAB": 3,
         "HSV": 3, "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2,
         **dict.fromkeys(GREY16_ORDERS, 2)}
MODES = [md for md in BANDS if md not in GREY16_ORDERS]
CONVERT_TO = ["1", "L", "P", "LA", "PA", "La", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr",
              "LAB", "HSV", "I", "F", "I;16"]
SIDES = [1, 1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 31, 33, 48, 64, 97]
FILTERS = [0, 1, 2, 3, 4, 5]
NAMED_FILTERS = ["BLUR", "CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS",
                 "FIND_EDGES", "SHARPEN", "SMOOTH", "SMOOTH_MORE"]
CHOPS2 = ["add", "subtract", "multiply", "screen", "darker", "lighter", "difference", "overlay",
          "hard_light", "soft_light", "add_modulo", "subtract_modulo", "logical_and",
          "logical_or", "logical_xor"]


class Wrap:
    """What paste takes for an image: an object holding it."""
    def __init__(self, inner):
        self._inner_image = inner


# ---- sources ------------------------------------------------------------------

def random_size(rng):
    if rng.random() < 0.05:
        return rng.choice([(257, 3), (3, 257), (130, 97), (301, 211), (1000, 2)])
    return rng.choice(SIDES), rng.choice(SIDES)


def random_bytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


# "I" values above 2^24 and near both ends of the range.
WIDE_I = [2**24 + 1, 123456789, 2**31 - 2, 2**31 - 1, -2**31, -2**31 + 1]


def random_source(m, rng, mode=None, size=None):
    mode = mode or rng.choice(MODES)
    w, h = size or random_size(rng)
    kind = rng.random()
    if kind < 0.12:
        if mode == "I" and kind < 0.04:
            return m.Image.new(mode, (w, h), rng.choice(WIDE_I))
        return m.Image.new(mode, (w, h), rng.randrange(256) if BANDS[mode] == 1 else None)
    if mode == "F":
        vals = [rng.choice([0.0, -1.5, 255.0, 1e6]) if rng.random() < 0.1 else rng.uniform(-20, 300)
                for _ in range(w * h)]
        return m.Image.frombytes("F", (w, h), struct.pack("<%df" % (w * h), *vals))
    if mode == "I":
        vals = [rng.choice([0, -7, 65536] + WIDE_I) if rng.random() < 0.1 else rng.randrange(-300, 70000)
                for _ in range(w * h)]
        return m.Image.frombytes("I", (w, h), struct.pack("<%di" % (w * h), *vals))
    if mode == "1" and kind < 0.6:
        return m.Image.frombytes("L", (w, h), random_bytes(rng, w * h)).convert("1")
    if mode == "P" and kind < 0.6:
        return m.Image.frombytes("RGB", (w, h), random_bytes(rng, w * h * 3)).convert("P")
    return m.Image.frombytes(mode, (w, h), random_bytes(rng, w * h * BANDS[mode]))


# Modes a noise image converts to: the noise image is the random node a
# pipeline starts from.
NOISE_TO = [md for md in CONVERT_TO if md not in ("La", "RGBa")]


def noise_source(m, rng, mode=None, size=None):
    """Gaussian noise of the size, converted to the mode when it is not "L":
    loaded first in the step-by-step run, so both runs draw it first."""
    mode = mode if mode in NOISE_TO else rng.choice(NOISE_TO)
    im = m.Image.effect_noise_from_size(size or random_size(rng), rng.choice([0.0, 5.0, 40.0, 300.0]))
    return im if mode == "L" else im.convert(mode)


def pipeline_source(m, rng, mode=None, size=None):
    """The source of a pipeline and what to call it: mostly bytes, now and
    then a noise image."""
    if rng.random() < 0.08:
        return "noise", noise_source(m, rng, mode, size)
    return "source", random_source(m, rng, mode, size)


def generated_source(m, rng):
    k = rng.randrange(4)
    if k == 0:
        return m.image_linear_gradient(rng.choice(["1", "L", "P", "I", "F"]))
    if k == 1:
        return m.image_radial_gradient(rng.choice(["1", "L", "P", "I", "F"]))
    w, h = random_size(rng)
    if k == 2:
        return m.image_effect_mandelbrot((w, h), (-2, -1.5, 1, 1.5), rng.choice([5, 30, 100]))
    # A "1" image holding other values than 0 and 255, through drawing.
    d = m.ImageDraw(m.Image.new("1", (w, h), 0))
    d.ellipse((0, 0, w - 1, h - 1), rng.choice([166, 1, 255]), None, 1)
    return d.image


# ---- steps: each takes (m, rng, image) and returns (description, image) ----

def colour(rng, im):
    n = BANDS.get(im.mode, 1)
    if im.mode in ("I", "F", "I;16"):
        return rng.randrange(0, 300)
    return rng.randrange(256) if n <= 2 else tuple(rng.randrange(256) for _ in range(n))


def box_in(rng, w, h):
    x0, y0 = rng.uniform(-2, w), rng.uniform(-2, h)
    return (round(x0, 2), round(y0, 2), round(x0 + rng.uniform(0.3, w + 2), 2),
            round(y0 + rng.uniform(0.3, h + 2), 2))


def s_resize(m, rng, im):
    w, h = im.size
    size = (rng.choice([1, 2, 3, 5, max(1, w // 2), w * 2 + 1, 11]),
            rng.choice([1, 2, 3, 7, max(1, h // 3), h + 1, 11]))
    f = rng.choice(FILTERS)
    box = None
    if rng.random() < 0.3 and w and h:
        x0, y0 = round(rng.uniform(0, w - 0.01), 2), round(rng.uniform(0, h - 0.01), 2)
        box = (x0, y0, round(rng.uniform(x0, w), 2), round(rng.uniform(y0, h), 2))
    gap = rng.choice([None, None, 1.5, 2.0, 3.0])
    return "resize(%r, %r, %r, %r)" % (size, f, box, gap), im.resize(size, f, box, gap)


def s_reduce(m, rng, im):
    f = rng.choice([1, 2, 3, (2, 1), (1, 3), (3, 2), 5])
    box = (0, 0, max(1, im.size[0] - 1), max(1, im.size[1])) if rng.random() < 0.3 else None
    return "reduce(%r, %r)" % (f, box), im.reduce(f, box)


def s_thumbnail(m, rng, im):
    size = (rng.randrange(1, 40), rng.randrange(1, 40))
    f = rng.choice(FILTERS)
    im = im.copy()
    im.thumbnail(size, f)
    return "thumbnail(%r, %r)" % (size, f), im


def s_crop(m, rng, im):
    w, h = im.size
    box = (rng.randrange(-3, w + 1), rng.randrange(-3, h + 1))
    box += (box[0] + rng.randrange(0, w + 4), box[1] + rng.randrange(0, h + 4))
    return "crop(%r)" % (box,), im.crop(box)


def s_transpose(m, rng, im):
    t = rng.randrange(7)
    return "transpose(%d)" % t, im.transpose(t)


def s_rotate(m, rng, im):
    angle = rng.choice([90, 180, 270, -90, 30, 45.5, 13, -7.25, 360, 0.5])
    f = rng.choice([0, 2, 3])
    expand = rng.random() < 0.5
    fill = colour(rng, im) if rng.random() < 0.3 else None
    return ("rotate(%r, %r, %r, fillcolor=%r)" % (angle, f, expand, fill),
            im.rotate(angle, f, expand, fillcolor=fill))


def s_transform(m, rng, im):
    w, h = im.size
    size = (rng.randrange(1, 40), rng.randrange(1, 40))
    method = rng.choice([0, 1, 2, 3, 4])
    if method == 4:
        # Two tiles, each a box of the output and the quad it samples.
        half = max(1, size[0] // 2)
        data = [((0, 0, half, size[1]), (0, 0, 0, h, w // 2, h, w // 2, 0)),
                ((half, 0, size[0], size[1]), (w // 2, 1, w // 2, h, w, h - 1, w, 0))]
        f = rng.choice([0, 2, 3])
        return ("transform(%r, 4, %r, %r)" % (size, data, f),
                im.transform(size, 4, data, f))
    if method == 0:
        data = (rng.uniform(0.3, 2), rng.uniform(-0.5, 0.5), rng.uniform(-3, 3),
                rng.uniform(-0.5, 0.5), rng.uniform(0.3, 2), rng.uniform(-3, 3))
    elif method == 1:
        data = box_in(rng, max(w, 1), max(h, 1))
    elif method == 2:
        data = (rng.uniform(0.5, 1.5), 0.1, 1, 0.05, rng.uniform(0.5, 1.5), -1, 0.001, 0.002)
    else:
        data = (0, 0, 0, h, w, h, w, 0) if rng.random() < 0.5 else \
            (1, 0, 0, h - 1, w, h + 2, w - 2, 1)
    data = tuple(round(v, 3) for v in data)
    f = rng.choice([0, 2, 3])
    return ("transform(%r, %r, %r, %r)" % (size, method, data, f),
            im.transform(size, method, data, f))


def s_filter(m, rng, im):
    k = rng.randrange(6)
    if k == 0:
        name = rng.choice(NAMED_FILTERS)
        return "filter_name(%r)" % name, im.filter_name(name)
    if k == 1:
        n = rng.choice([3, 5])
        kernel = [rng.choice([-2, -1, 0, 1, 1, 2, 3, 0.5]) for _ in range(n * n)]
        scale = rng.choice([None, 1, 7, sum(kernel) or 1, 2.5])
        offset = rng.choice([0, 0, 3, -1.5])
        return ("kernel_filter(%r, %r, %r, %r)" % (kernel, scale, offset, (n, n)),
                im.kernel_filter(kernel, scale, offset, (n, n)))
    if k == 2:
        r = rng.choice([0, 1, 2, 0.5, 3.7])
        name = rng.choice(["box_blur", "gaussian_blur"])
        return "%s(%r)" % (name, r), getattr(im, name)(r)
    if k == 3:
        size = rng.choice([1, 3, 5])
        name = rng.choice(["median_filter", "min_filter", "max_filter", "mode_filter"])
        return "%s(%r)" % (name, size), getattr(im, name)(size)
    if k == 4:
        size = rng.choice([3, 5])
        rank = rng.randrange(size * size)
        return "rank_filter(%r, %r)" % (size, rank), im.rank_filter(size, rank)
    args = (rng.choice([0.5, 1, 2, 3]), rng.choice([50, 150, 300]), rng.choice([0, 3]))
    return "unsharp_mask%r" % (args,), im.unsharp_mask(*args)


def s_convert(m, rng, im):
    mode = rng.choice(CONVERT_TO)
    return "convert(%r)" % mode, im.convert(mode)


def s_point(m, rng, im):
    n = BANDS.get(im.mode, 1)
    if im.mode in ("I", "F", "I;16") and rng.random() < 0.5:
        table = [rng.randrange(256) for _ in range(256)]
    else:
        table = [rng.randrange(256) for _ in range(256 * n)]
    return "point(<table %d>)" % len(table), im.point(table)


def second(m, rng, im, mode=None, resized=0.0):
    """Another image of the same mode (or the one given) and size, or, with
    chance `resized`, of a size near it: a side up to 3 shorter or longer."""
    size = im.size
    if rng.random() < resized:
        size = tuple(max(0, side + rng.randrange(-3, 4)) for side in size)
    return random_source(m, rng, mode or im.mode, size)


def s_chop(m, rng, im):
    name = rng.choice(CHOPS2)
    # The result covers the region both images have.
    other = second(m, rng, im, resized=0.4)
    fn = getattr(m, "chops_" + name)
    if name in ("add", "subtract"):
        scale, offset = rng.choice([1.0, 2.0, 0.5]), rng.choice([0, 10, -3])
        return "chops_%s(b, %r, %r)" % (name, scale, offset), fn(im, other, scale, offset)
    return "chops_%s(b)" % name, fn(im, other)


def s_chop1(m, rng, im):
    k = rng.randrange(4)
    if k == 0:
        return "chops_invert", m.chops_invert(im)
    if k == 1:
        v = rng.randrange(256)
        return "chops_constant(%d)" % v, m.chops_constant(im, v)
    if k == 2:
        d = (rng.randrange(-9, 9), rng.choice([None, rng.randrange(-9, 9)]))
        return "chops_offset%r" % (d,), m.chops_offset(im, *d)
    return "chops_duplicate", m.chops_duplicate(im)


def s_blend(m, rng, im):
    k = rng.randrange(3)
    # Images of other sizes are refused.
    other = second(m, rng, im, resized=0.1)
    if k == 0:
        a = rng.choice([0.0, 0.25, 0.5, 1.0, 1.5, -0.5])
        return "image_blend(b, %r)" % a, m.image_blend(im, other, a)
    if k == 1:
        mask = second(m, rng, im, rng.choice(["1", "L", "RGBA"]), resized=0.1)
        return "image_composite(b, mask %s)" % mask.mode, m.image_composite(im, other, mask)
    bands = [Wrap(b) for b in im.split()]
    return "split/image_merge", m.image_merge(im.mode, bands)


def s_self(m, rng, im):
    """A two-image step whose two images are one node, now and then a spread
    of the current value: one node read twice in one evaluation."""
    desc = ""
    if rng.random() < 0.5:
        d = rng.choice([2, 3, 5])
        desc, im = "effect_spread(%d) | " % d, im.effect_spread(d)
    k = rng.randrange(5)
    if k == 0:
        name = rng.choice(CHOPS2)
        extra = (rng.choice([1.0, 2.0]), rng.choice([0, 10])) if name in ("add", "subtract") else ()
        return desc + "chops_%s(self%s)" % (name, ", %r, %r" % extra if extra else ""), \
            getattr(m, "chops_" + name)(im, im, *extra)
    if k == 1:
        a = rng.choice([0.3, 0.5, 1.5])
        return desc + "image_blend(self, %r)" % a, m.image_blend(im, im, a)
    if k == 2:
        return desc + "image_composite(self, mask self L)", m.image_composite(im, im, im.convert("L"))
    if k == 3:
        return desc + "image_alpha_composite(self)", m.image_alpha_composite(im, im)
    w, h = im.size
    at = (rng.randrange(-2, w + 1), rng.randrange(-2, h + 1))
    out = im.copy()
    out.paste(Wrap(im), at)
    return desc + "paste(self, %r)" % (at,), out


def s_paste(m, rng, im):
    w, h = im.size
    im = im.copy()
    pw, ph = rng.randrange(1, w + 3), rng.randrange(1, h + 3)
    k = rng.randrange(4)
    at = (rng.randrange(-2, w + 1), rng.randrange(-2, h + 1))
    if k == 0:
        c = colour(rng, im)
        im.paste(c, at + (at[0] + pw, at[1] + ph))
        return "paste(%r, %r)" % (c, at), im
    src = random_source(m, rng, im.mode if k != 3 else rng.choice(["L", "RGB", "RGBA"]), (pw, ph))
    mask = random_source(m, rng, rng.choice(["1", "L", "LA", "RGBA"]), (pw, ph)) if k >= 2 else None
    im.paste(Wrap(src), at, mask and Wrap(mask))
    return "paste(%s %r, %r, mask %s)" % (src.mode, src.size, at, mask and mask.mode), im


def s_alpha_composite(m, rng, im):
    im = im.copy() if im.mode in ("LA", "RGBA") else im.convert(rng.choice(["LA", "RGBA"]))
    w, h = im.size
    src = random_source(m, rng, im.mode, (rng.randrange(1, w + 3), rng.randrange(1, h + 3)))
    dest = (rng.randrange(0, w + 1), rng.randrange(0, h + 1))
    im.alpha_composite(src, dest)
    return "alpha_composite(%s %r, %r)" % (im.mode, src.size, dest), im


def s_enhance(m, rng, im):
    name = rng.choice(["enhance_brightness", "enhance_contrast", "enhance_color", "enhance_sharpness"])
    f = rng.choice([0.0, 0.5, 1.0, 1.5, 2.0, -0.5])
    return "%s(%r)" % (name, f), getattr(im, name)(f)


def s_ops(m, rng, im):
    w, h = im.size
    k = rng.randrange(14)
    size = (rng.randrange(1, 30), rng.randrange(1, 30))
    f = rng.choice([None, 0, 1, 2, 3, 4, 5])
    if k == 0:
        return "ops_contain(%r, %r)" % (size, f), m.ops_contain(im, size, f)
    if k == 1:
        return "ops_cover(%r, %r)" % (size, f), m.ops_cover(im, size, f)
    if k == 2:
        bleed, c = rng.choice([0.0, 0.1, 0.25]), (rng.random(), rng.random())
        return "ops_fit(%r, %r, %r, %r)" % (size, f, bleed, c), m.ops_fit(im, size, f, bleed, c)
    if k == 3:
        c = colour(rng, im) if rng.random() < 0.5 else None
        cen = (rng.choice([0, 0.5, 1]), rng.choice([0, 0.5, 1]))
        return "ops_pad(%r, %r, %r, %r)" % (size, f, c, cen), m.ops_pad(im, size, f, c, cen)
    if k == 4:
        s = rng.choice([0.5, 2, 1.3, 3])
        return "ops_scale(%r, %r)" % (s, f), m.ops_scale(im, s, f)
    if k == 5:
        b, c = rng.randrange(4), colour(rng, im)
        return "ops_expand(%r, %r)" % (b, c), m.ops_expand(im, b, c)
    if k == 6:
        b = rng.randrange(3)
        return "ops_crop_border(%r)" % b, m.ops_crop_border(im, b)
    if k == 7:
        return "ops_grayscale", m.ops_grayscale(im)
    if k == 8:
        return "ops_invert", m.ops_invert(im)
    if k == 9:
        name = rng.choice(["ops_flip", "ops_mirror"])
        return name, getattr(m, name)(im)
    if k == 10:
        b = rng.randrange(1, 9)
        return "ops_posterize(%d)" % b, m.ops_posterize(im, b)
    if k == 11:
        t = rng.randrange(256)
        return "ops_solarize(%d)" % t, m.ops_solarize(im, t)
    if k == 12:
        cut = rng.choice([None, 0, 2, 49])
        return "ops_autocontrast(%r)" % cut, m.ops_autocontrast(im, cut, None)
    return "ops_equalize", m.ops_equalize(im, None)


def s_draw(m, rng, im, kinds=7):
    """A shape of kinds 0 .. kinds - 1; the rounded rectangle, chord and arc
    (7 to 9) only where asked for, so the other pipelines keep their steps."""
    w, h = im.size
    d = m.ImageDraw(im)
    ink = colour(rng, im)
    if im.mode == "1" and rng.random() < 0.5:
        ink = rng.choice([166, 1, 77])
    xy = (rng.randrange(-3, w + 2), rng.randrange(-3, h + 2))
    xy += (xy[0] + rng.randrange(0, w + 3), xy[1] + rng.randrange(0, h + 3))
    k = rng.randrange(kinds)
    width = rng.choice([0, 1, 1, 2, 5])
    fill = ink if rng.random() < 0.6 else None
    if k == 0:
        d.rectangle(xy, fill, ink, width)
    elif k == 1:
        d.ellipse(xy, fill, ink, width)
    elif k == 2:
        d.line(xy, ink, width)
    elif k == 3:
        pts = [(rng.randrange(-2, w + 2), rng.randrange(-2, h + 2)) for _ in range(rng.randrange(3, 7))]
        d.polygon(pts, fill, ink, width)
        xy = pts
    elif k == 4:
        d.pieslice(xy, rng.randrange(360), rng.randrange(360), fill, ink, width)
    elif k == 5:
        d.circle(xy[:2], rng.uniform(0.5, 20), fill, ink, width)
    elif k == 6:
        # An empty image takes points just outside it.
        d.point([(rng.randrange(max(w, 1)), rng.randrange(max(h, 1))) for _ in range(5)], ink)
    elif k == 7:
        d.rounded_rectangle(xy, rng.choice([0, 1.5, 4]), fill, ink, width)
    elif k == 8:
        d.chord(xy, rng.randrange(360), rng.randrange(360), fill, ink, width)
    else:
        d.arc(xy, rng.randrange(360), rng.randrange(360), ink, width)
    return "draw%d(%r, ink %r, width %r, fill %r)" % (k, xy, ink, width, fill), d.image


def s_misc(m, rng, im):
    k = rng.randrange(3)
    if k == 0 and im.mode in ("RGB", "RGBA", "L", "LA", "La", "RGBa", "RGBX"):
        a = random_source(m, rng, "L", im.size)
        im = im.copy()
        im.putalpha_input(Wrap(a))
        return "putalpha", im
    if k == 1:
        band = rng.randrange(BANDS.get(im.mode, 1))
        return "getchannel(%d)" % band, im.getchannel(band)
    return "copy", im.copy()


def s_default_fill(m, rng, im):
    """A step that fills what its source does not cover with the mode's
    default: a pad without a colour, a crop past the edges, a rotation or a
    transform without a fill, an expand, a fit, a contain or a cover. It asks
    the image nothing, so it may follow a change of mode chained."""
    k = rng.randrange(8)
    size = (rng.randrange(1, 20), rng.randrange(1, 20))
    f = rng.choice([None, 0, 0, 2, 2, 3, 3, 1, 4, 5])
    if k <= 2:
        cen = (rng.choice([0, 0.5, 1, round(rng.random(), 2)]),
               rng.choice([0, 0.5, 1, round(rng.random(), 2)]))
        return "ops_pad(%r, %r, None, %r)" % (size, f, cen), m.ops_pad(im, size, f, None, cen)
    if k == 3:
        box = (rng.randrange(-4, 1), rng.randrange(-4, 1), rng.randrange(1, 40), rng.randrange(1, 40))
        return "crop(%r)" % (box,), im.crop(box)
    if k == 4:
        angle, rf, expand = rng.choice([30, -13, 45.5, 90, 200]), rng.choice([0, 2, 3]), rng.random() < 0.5
        return "rotate(%r, %r, %r)" % (angle, rf, expand), im.rotate(angle, rf, expand)
    if k == 5:
        method, data = rng.choice([
            (0, (0.8, 0.3, -1.5, -0.2, 1.1, 0.5)), (1, (-2, -1, 9, 7)),
            (2, (1.1, 0.1, -1, 0.05, 0.9, -1, 0.002, 0.001)), (3, (0, 0, -2, 5, 6, 4, 4, -1))])
        tf = rng.choice([0, 2, 3])
        return "transform(%r, %r, %r, %r)" % (size, method, data, tf), im.transform(size, method, data, tf)
    if k == 6:
        b = rng.randrange(1, 4)
        return "ops_expand(%r, 0)" % b, m.ops_expand(im, b, 0)
    name = rng.choice(["ops_fit", "ops_contain", "ops_cover"])
    if name == "ops_fit":
        return "ops_fit(%r, %r)" % (size, f), m.ops_fit(im, size, f, 0.0, (0.5, 0.5))
    return "%s(%r, %r)" % (name, size, f), getattr(m, name)(im, size, f)


def s_spread(m, rng, im):
    d = rng.choice([0, 1, 2, 3, 5, 9])
    return "effect_spread(%d)" % d, im.effect_spread(d)


STEPS = [(s_resize, 6), (s_reduce, 2), (s_thumbnail, 2), (s_crop, 2), (s_transpose, 2),
         (s_rotate, 3), (s_transform, 2), (s_filter, 4), (s_convert, 4), (s_point, 2),
         (s_chop, 3), (s_chop1, 1), (s_blend, 3), (s_paste, 2), (s_alpha_composite, 1),
         (s_enhance, 3), (s_ops, 5), (s_draw, 3), (s_misc, 1), (s_spread, 3), (s_self, 3)]


def steps_of(rng, n):
    fns = [f for f, _ in STEPS]
    weights = [w for _, w in STEPS]
    return rng.choices(fns, weights, k=n)


# ---- long chains: each step takes (m, rng, image, earlier values) ----------

ALPHA_MODES = ["L", "LA", "RGB", "RGBA", "RGBa", "RGBX", "P", "PA", "CMYK"]
# "La" converts to nothing, so no long chain enters it.
LONG_MODES = [md for md in MODES if md != "La"]
MERGE_TO = ["L", "LA", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB", "HSV"]
LONG_SIDES = [1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 31, 33]
LONG_MAX_PIXELS = 40000
BANDED = {"L", "LA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB", "HSV"}
CHOPPED = {"1", "L", "YCbCr", "RGBA", "RGBa", "RGBX", "CMYK"}


def band_of(m, rng, value, size):
    """An "L" image of the given size taken from an earlier value: one of its
    bands, or its conversion to "L" where a band is no "L" image."""
    if value.mode in BANDED:
        band = value.getchannel(rng.randrange(len(value.getbands())))
    else:
        band = value.convert("L")
    if band.size != size:
        band = band.resize(size, rng.choice(FILTERS))
    return band


def operand_from(m, rng, value, im, fit=True):
    """An earlier value made to fit im: a chain of its own over that value.
    Without `fit`, it keeps its own size."""
    if value.mode != im.mode:
        value = value.convert(im.mode)
    if fit and value.size != im.size:
        value = value.resize(im.size, rng.choice(FILTERS))
    return value


# The mode a put-alpha leaves, by the mode it receives.
ALPHA_TO = {"L": "LA", "LA": "LA", "RGB": "RGBA", "RGBA": "RGBA", "RGBa": "RGBa", "RGBX": "RGBX",
            "P": "PA", "PA": "PA", "CMYK": "RGBA"}


# The steps that change the mode return the mode they leave as well, so the
# next step may follow without asking the image for its mode or size: a
# question that would compute the step on its own, never chained with the next.

def l_putalpha(m, rng, im, earlier):
    desc, mode = "", im.mode
    if mode not in ALPHA_MODES:
        mode = rng.choice(ALPHA_MODES)
        desc, im = "convert(%r) " % mode, im.convert(mode)
    if rng.random() < 0.7:
        im = im.copy()
    if rng.random() < 0.4:
        a = rng.randrange(256)
        im.putalpha_input(a)
        return desc + "putalpha(%d)" % a, im, ALPHA_TO[mode]
    k = rng.randrange(len(earlier))
    im.putalpha_input(Wrap(band_of(m, rng, earlier[k], im.size)))
    return desc + "putalpha(band of value %d)" % k, im, ALPHA_TO[mode]


def l_merge(m, rng, im, earlier):
    mode = rng.choice(MERGE_TO)
    picks = [rng.randrange(len(earlier)) for _ in m.Image.new(mode, (1, 1)).getbands()]
    # A band of the current value among them: a value no later step reads
    # would be computed by the step-by-step run alone.
    picks[rng.randrange(len(picks))] = len(earlier) - 1
    bands = [Wrap(band_of(m, rng, earlier[k], im.size)) for k in picks]
    return "image_merge(%r, bands of values %r)" % (mode, picks), m.image_merge(mode, bands), mode


def l_convert(m, rng, im, earlier):
    mode = rng.choice(LONG_MODES)
    return "convert(%r)" % mode, im.convert(mode), mode


def l_getchannel(m, rng, im, earlier):
    band = rng.randrange(len(im.getbands()))
    return "getchannel(%d)" % band, im.getchannel(band), "L"


def l_follow(m, rng, im, mode, size):
    """A step right after a change of mode that asks the image nothing."""
    w, h = size
    k = rng.randrange(11)
    f = rng.choice([0, 2, 3])
    if k >= 9:
        return s_default_fill(m, rng, im)
    if k == 0:
        target = rng.choice(LONG_MODES)
        return "convert(%r)" % target, im.convert(target)
    if k == 1:
        factor = rng.choice([2, 3, (1, 2), (2, 1)])
        return "reduce(%r)" % (factor,), im.reduce(factor, None)
    if k == 2 and mode not in ("P", "I", "F", "I;16"):
        n = rng.choice([3, 5])
        name = rng.choice(["min_filter", "max_filter", "median_filter", "mode_filter"])
        if rng.random() < 0.3:
            rank = rng.randrange(n * n)
            return "rank_filter(%d, %d)" % (n, rank), im.rank_filter(n, rank)
        return "%s(%d)" % (name, n), getattr(im, name)(n)
    if k == 3:
        angle, expand = rng.choice([30, 13, 90, -7.25]), rng.random() < 0.5
        return "rotate(%r, %r, %r)" % (angle, f, expand), im.rotate(angle, f, expand)
    if k == 4:
        out = (rng.randrange(1, 2 * w + 2), rng.randrange(1, 2 * h + 2))
        method, data = rng.choice([
            (1, (0, 0, w / 2, h / 2)),
            (3, (0, 0, 0, h, w, h, w, 0)),
            (0, (0.8, 0.1, 0.5, -0.1, 1.2, -0.5))])
        return "transform(%r, %r, %r, %r)" % (out, method, data, f), im.transform(out, method, data, f)
    if k == 5:
        t = rng.randrange(7)
        return "transpose(%d)" % t, im.transpose(t)
    if k == 6:
        out = (rng.choice([1, 3, w + 1, 2 * w]), rng.choice([1, 2, h + 3, 2 * h]))
        f = rng.choice(FILTERS)
        return "resize(%r, %r)" % (out, f), im.resize(out, f)
    if k == 7 and mode not in ("I", "F", "I;16"):
        bands = len(m.Image.new(mode, (1, 1)).getbands())
        table = [rng.randrange(256) for _ in range(256 * bands)]
        return "point(<table %d>)" % len(table), im.point(table)
    if k == 8 and mode not in ("P", "F"):
        name = rng.choice(["box_blur", "gaussian_blur"])
        r = rng.choice([1, 2, 0.5])
        return "%s(%r)" % (name, r), getattr(im, name)(r)
    t = rng.randrange(7)
    return "transpose(%d)" % t, im.transpose(t)


def l_operand(m, rng, im, earlier):
    """A two-image step whose second image is an earlier value of the chain."""
    k = rng.randrange(len(earlier))
    what = rng.randrange(5)
    # A channel operation takes an operand of another size as it is.
    other = operand_from(m, rng, earlier[k], im, fit=what != 0 or rng.random() < 0.6)
    if what == 0 and im.mode in CHOPPED:
        name = rng.choice(CHOPS2)
        extra = (1.0, 0) if name in ("add", "subtract") else ()
        return "chops_%s(value %d)" % (name, k), getattr(m, "chops_" + name)(im, other, *extra)
    if what == 1 and im.mode in BANDED:
        a = rng.choice([0.25, 0.5, 1.5])
        return "image_blend(value %d, %r)" % (k, a), m.image_blend(im, other, a)
    if what == 2 and im.mode in BANDED:
        mask = band_of(m, rng, earlier[rng.randrange(len(earlier))], im.size)
        return "image_composite(value %d)" % k, m.image_composite(im, other, mask)
    if what == 3 and im.mode in ("LA", "RGBA"):
        im = im.copy()
        im.alpha_composite(other)
        return "alpha_composite(value %d)" % k, im
    w, h = im.size
    box = (rng.randrange(max(w, 1)), rng.randrange(max(h, 1)), w, h)
    at = (rng.randrange(-2, w + 1), rng.randrange(-2, h + 1))
    im = im.copy()
    im.paste(Wrap(other.crop(box)), at)
    return "paste(value %d crop %r, %r)" % (k, box, at), im


def plain(step):
    def run(m, rng, im, earlier):
        return step(m, rng, im)
    run.__name__ = step.__name__
    return run


# (step, weight, the modes it takes or None for every mode): a long chain
# takes only steps its current mode admits, so most run to their end.
LONG_STEPS = [
    (plain(s_resize), 5, None), (plain(s_reduce), 2, set(LONG_MODES) - {"P"}),
    (plain(s_thumbnail), 1, None), (plain(s_crop), 2, None), (plain(s_transpose), 2, None),
    (plain(s_rotate), 3, None), (plain(s_transform), 3, None),
    (plain(s_filter), 4, set(LONG_MODES) - {"P", "F"}), (l_convert, 6, None),
    (plain(s_point), 2, set(LONG_MODES) - {"I", "F", "I;16"}), (plain(s_chop), 2, CHOPPED),
    (plain(s_chop1), 1, None), (plain(s_blend), 2, BANDED), (plain(s_paste), 2, set(LONG_MODES) - {"LAB"}),
    (plain(s_alpha_composite), 1, None), (plain(s_enhance), 2, BANDED - {"RGBa"}),
    (plain(s_ops), 2, {"L", "RGB"}), (plain(s_draw), 2, None),
    (l_putalpha, 3, None), (l_merge, 3, None), (l_getchannel, 2, BANDED), (l_operand, 6, None),
    (plain(s_spread), 2, None), (plain(s_self), 2, CHOPPED | BANDED),
]


def long_step(rng, mode):
    """A step the mode admits."""
    rows = [(f, w) for f, w, modes in LONG_STEPS if modes is None or mode in modes]
    return rng.choices([f for f, _ in rows], [w for _, w in rows])[0]


def long_build(m, rng, settle, steps):
    """6 to 14 steps, a put-alpha and a merge among them."""
    mode = rng.choice(LONG_MODES)
    kind, im = pipeline_source(m, rng, mode, (rng.choice(LONG_SIDES), rng.choice(LONG_SIDES)))
    steps.append("%s %s %r" % (kind, im.mode, im.size))
    earlier = [settle(im)]
    n = rng.randrange(6, 15)
    fixed = dict(zip(rng.sample(range(n), 2), (l_putalpha, l_merge)))
    follow = None
    for i in range(n):
        if follow and rng.random() < 0.7:
            desc, im = l_follow(m, rng, im, *follow)
            follow = None
        else:
            size = im.size
            desc, im, *after = (fixed.get(i) or long_step(rng, im.mode))(m, rng, im, earlier)
            follow = (after[0], size) if after else None
            if not after:
                w, h = im.size
                if w * h > LONG_MAX_PIXELS:  # keeps a run of enlargements small
                    desc, im = desc + " crop", im.crop((0, 0, min(w, 150), min(h, 150)))
        im = settle(im)
        steps.append(desc)
        if rng.random() < 0.25:  # a read midway
            im.tobytes_unpacked()
        earlier.append(im)
    return im


# ---- edge pipelines: empty and one-pixel images --------------------------------

def edge_size(rng):
    """0×H, W×0, 0×0 or one pixel, now and then a row or column of one."""
    side = rng.choice(SIDES)
    return rng.choice([(0, side), (side, 0), (0, 0), (1, 1), (1, 1), (1, side), (side, 1)])


def s_multiply_screen(m, rng, im):
    # The same operand twice: the pair a back end may fuse.
    other = second(m, rng, im, resized=0.3)
    return "chops_screen(chops_multiply(b), b)", m.chops_screen(m.chops_multiply(im, other), other)


def s_any_shape(m, rng, im):
    return s_draw(m, rng, im, kinds=10)


EDGE_STEPS = [(s_any_shape, 4), (s_multiply_screen, 2), (s_chop, 1)]


def edge_build(m, rng, settle, steps):
    """1 to 5 drawings and chops on an empty or one-pixel image of any mode."""
    im = random_source(m, rng, rng.choice(MODES), edge_size(rng))
    steps.append("source %s %r" % (im.mode, im.size))
    im = settle(im)
    fns, weights = zip(*EDGE_STEPS)
    for step in rng.choices(fns, weights, k=rng.randrange(1, 6)):
        desc, im = step(m, rng, im)
        im = settle(im)
        steps.append(desc)
        if rng.random() < 0.2:
            im.tobytes_unpacked()
    return im


# ---- fill pipelines: a default fill after a change of mode ---------------------

def f_filter(m, rng, im):
    # Filters take "PA" into "RGBA" (or, by its mode, into "P"); "P" they refuse.
    if im.mode in ("PA", "P") and rng.random() < 0.7:
        name = rng.choice(["box_blur", "rank_filter", "min_filter", "max_filter", "median_filter",
                           "mode_filter"])
        if name == "box_blur":
            r = rng.choice([0, 1, 2, 0.5])
            return "box_blur(%r)" % r, im.box_blur(r)
        if name == "rank_filter":
            n = rng.choice([3, 5])
            rank = rng.randrange(n * n)
            return "rank_filter(%d, %d)" % (n, rank), im.rank_filter(n, rank)
        n = rng.choice([1, 3, 5])
        return "%s(%d)" % (name, n), getattr(im, name)(n)
    return s_filter(m, rng, im)


def f_alpha(m, rng, im):
    desc, im, _ = (l_putalpha if rng.random() < 0.5 else l_merge)(m, rng, im, [im])
    return desc, im


def f_band(m, rng, im):
    if rng.random() < 0.5:
        return "ops_grayscale", m.ops_grayscale(im)
    band = rng.randrange(BANDS[im.mode])
    return "getchannel(%d)" % band, im.getchannel(band)


# Steps that change the mode of the source they are given.
MODE_CHANGES = [(f_filter, 4), (s_convert, 3), (f_alpha, 2), (f_band, 1)]


def f_between(m, rng, im):
    """A step between the change of mode and the fill that asks nothing and
    carries the history on."""
    k = rng.randrange(7)
    if k == 0:
        size, f = (rng.randrange(1, 12), rng.randrange(1, 12)), rng.choice(FILTERS)
        return "resize(%r, %r)" % (size, f), im.resize(size, f)
    if k == 1:
        t = rng.randrange(7)
        return "transpose(%d)" % t, im.transpose(t)
    if k == 2:
        return "convert('RGBA')", im.convert("RGBA")
    if k == 3:
        return "copy", im.copy()
    if k == 4:
        return "rotate(90, 0, True)", im.rotate(90, 0, True)
    if k == 5:
        return "ops_mirror", m.ops_mirror(im)
    return "ops_scale(2)", m.ops_scale(im, 2, rng.choice([0, 2]))


def fill_build(m, rng, settle, steps):
    """A source (palette and alpha modes most often), a step that changes its
    mode, up to two steps that keep it and a default fill."""
    mode = rng.choice(LONG_MODES + ["PA", "PA", "P", "LA", "RGBA"])
    kind, im = pipeline_source(m, rng, mode, (rng.choice(LONG_SIDES), rng.choice(LONG_SIDES)))
    steps.append("%s %s %r" % (kind, im.mode, im.size))
    im = settle(im)
    fns, weights = zip(*MODE_CHANGES)
    chain = rng.choices(fns, weights)
    chain += [f_between] * rng.choice([0, 0, 1, 2])
    chain.append(s_default_fill)
    for step in chain:
        desc, im = step(m, rng, im)
        im = settle(im)
        steps.append(desc)
    return im


# ---- file pipelines: chains over a file the module wrote, not yet loaded ------

FORMATS = ["PNG", "JPEG", "WEBP", "GIF", "TIFF", "BMP", "ICO"]
SAVED_MODES = MODES + GREY16_ORDERS
_saved = []


def saved_pairs(m):
    """Every (mode, format) pair the module writes, as it answers itself."""
    if not _saved:
        for mode in SAVED_MODES:
            for fmt in FORMATS:
                try:
                    m.Image.new(mode, (1, 1)).save(io.BytesIO(), fmt)
                except OSError:  # "cannot write mode ... as ..."
                    continue
                _saved.append((mode, fmt))
    return _saved


def file_build(m, rng, settle, steps):
    """A file of any mode in any format the module writes, opened, then one
    to three steps chained. The chained run starts from the file not yet
    decoded, the step-by-step run from the same file loaded first: the two
    must agree, palette included."""
    # The mode first: most modes are written by a few formats only.
    mode = rng.choice(sorted({md for md, _ in saved_pairs(m)}))
    fmt = rng.choice([f for md, f in saved_pairs(m) if md == mode])
    src = random_source(m, rng, mode, (rng.choice(LONG_SIDES), rng.choice(LONG_SIDES)))
    data = io.BytesIO()
    src.save(data, fmt)
    im = m.Image.open(io.BytesIO(data.getvalue()))
    steps.append("file %s %s %r" % (mode, fmt, src.size))
    im = settle(im)
    fns = steps_of(rng, rng.randrange(1, 4))
    if rng.random() < 0.3:
        fns[-1] = s_default_fill
    for step in fns:
        desc, im = step(m, rng, im)
        steps.append(desc)
    return im


# ---- empty pipelines: an image without pixels given pixels again ------------

EMPTY_SIZES = [(0, 1), (0, 5), (3, 0), (16, 0), (0, 0)]


def empty_source(m, rng):
    """An image without pixels of any mode, the 16-bit byte orders among
    them: a new one, one of no bytes, or a file the module wrote cut to
    nothing by a crop (which decodes it) or a border crop (which does not)."""
    k = rng.random()
    if k < 0.4:
        mode, fmt = rng.choice(saved_pairs(m))
        data = io.BytesIO()
        random_source(m, rng, mode, (4, 4)).save(data, fmt)
        im = m.Image.open(io.BytesIO(data.getvalue()))
        if k < 0.2:
            return "file %s %s crop_border(2)" % (mode, fmt), m.ops_crop_border(im, 2)
        box = rng.choice([(0, 0, 0, 4), (1, 2, 4, 2), (2, 2, 2, 2)])
        return "file %s %s crop(%r)" % (mode, fmt, box), im.crop(box)
    mode, size = rng.choice(SAVED_MODES), rng.choice(EMPTY_SIZES)
    im = m.Image.new(mode, size) if k < 0.7 else random_source(m, rng, mode, size)
    if mode == "P" and rng.random() < 0.5:
        im.putpalette(random_bytes(rng, 4 * rng.randrange(1, 9)), "RGBA")
        return "source P %r, palette with alpha" % (size,), im
    return "source %s %r" % (mode, size), im


def e_resize_crop(m, rng, im):
    size, f = (rng.randrange(2, 9), rng.randrange(2, 9)), rng.choice(FILTERS)
    box = (1, 1, size[0], size[1])
    return "resize(%r, %r).crop(%r)" % (size, f, box), im.resize(size, f).crop(box)


def e_equalize(m, rng, im):
    return "ops_equalize", m.ops_equalize(im, None)


# Steps that give an image without pixels pixels again, or refuse it.
REGROW = [(s_default_fill, 4), (s_resize, 3), (e_resize_crop, 2), (s_ops, 2), (e_equalize, 1)]


def empty_build(m, rng, settle, steps):
    """An image without pixels, a step that gives it pixels and up to two
    steps more."""
    desc, im = empty_source(m, rng)
    steps.append(desc)
    im = settle(im)
    fns, weights = zip(*REGROW)
    for step in rng.choices(fns, weights) + steps_of(rng, rng.choice([0, 0, 1, 2])):
        desc, im = step(m, rng, im)
        im = settle(im)
        steps.append(desc)
    return im


# ---- operand pipelines: random images over pending images, some failing ----

# PNG colour types of the modes a broken file is made in.
PNG_TYPES = {"L": 0, "RGB": 2, "RGBA": 6}


def broken_file(m, rng, mode, size):
    """A file of the mode and size whose header is intact and whose image
    data stops half way through: it opens, and fails when decoded."""
    import pngmake
    w, h = size
    rows = [random_bytes(rng, w * BANDS[mode]) for _ in range(h)]
    data = pngmake.png(w, h, PNG_TYPES[mode], rows)
    second = data.rindex(b"IDAT")
    length = struct.unpack(">I", data[second - 4:second])[0]
    return m.Image.open(io.BytesIO(data[:second + 4 + max(1, length // 2)]))


def paste_at(rng, size):
    """Where an image of the size is pasted onto one of the same size: now
    and then wholly outside it, else over part or all of it."""
    w, h = size
    if rng.random() < 0.3:
        return (rng.choice([w + rng.randrange(3), -w - rng.randrange(3)]), rng.randrange(-h - 2, h + 3))
    return (rng.randrange(-1, 3), rng.randrange(-1, 3))


def drawn_operand(m, rng, mode, size, desc, spread):
    """An image of the mode and size that a step holds: with `spread`, now
    and then drawn from a spread, and now and then one that fails when it
    is computed (a broken file, or a resize past the pixel limit and
    back)."""
    r = rng.random()
    if r < 0.08 and mode in PNG_TYPES:
        desc.append("broken %s" % mode)
        return broken_file(m, rng, mode, size)
    im = random_source(m, rng, mode, size)
    if spread and rng.random() < 0.3:
        desc.append("spread %s" % mode)
        im = im.effect_spread(rng.choice([1, 2]))
    else:
        desc.append(mode)
    if r > 0.85:
        desc[-1] += " past the pixel limit"
        im = im.resize((100000, 100000), 0).resize(size, 0)
    return im


def pending_operand(m, rng, mode, size, depth, desc):
    """An image `depth` levels of channel operations, pastes (through masks,
    of colours, now and then wholly outside), blends, composites and
    transposes deep over loaded ones (now and then one of another size, or
    a broken file, or an operand that fails, among them), none of them
    computed. Spreads are drawn into the masks and pasted images of the
    last level's pastes only: a call that asks an image's size or mode
    computes a chain that does not state it, and one holding a random step
    would draw at that call, out of the order the images were made in."""
    im = random_source(m, rng, mode, size)
    for level in range(depth):
        last = level == depth - 1
        k = rng.randrange(8)
        other = broken_file(m, rng, mode, size) if rng.random() < 0.06 else \
            random_source(m, rng, mode, size)
        if k == 0:
            name = rng.choice(CHOPS2[2:11])
            desc.append("chops_%s" % name)
            im = getattr(m, "chops_" + name)(other, im)
        elif k == 1:
            # A channel operation keeps the region both images cover.
            shrunk = random_source(m, rng, mode, tuple(max(1, s - rng.randrange(1, 3)) for s in size))
            desc.append("chops_screen(smaller)")
            im = m.chops_screen(im, shrunk)
        elif k == 2:
            at = paste_at(rng, size)
            desc.append("paste at %r" % (at,))
            other = other.copy()
            other.paste(Wrap(im), at)
            im = other
        elif k == 3:
            desc.append("image_blend")
            im = m.image_blend(other, im, rng.choice([0.25, 0.5]))
        elif k == 4:
            desc.append("transpose twice")
            im = im.transpose(0).transpose(0)
        elif k == 5:
            # The pending image pasted through a mask, or an image that may
            # fail pasted onto it.
            at = paste_at(rng, size)
            held = []
            mask = drawn_operand(m, rng, rng.choice(["1", "L", "L", "LA", "RGBA"]), size, held, last) \
                if rng.random() < 0.7 else None
            if rng.random() < 0.5:
                other = other.copy()
                other.paste(Wrap(im), at, mask and Wrap(mask))
                im = other
                desc.append("paste at %r, mask %s" % (at, held))
            else:
                pasted = drawn_operand(m, rng, mode, size, held, last)
                im = im.copy()
                im.paste(Wrap(pasted), at, mask and Wrap(mask))
                desc.append("paste of %s at %r" % (held, at))
        elif k == 6:
            held = []
            mask = drawn_operand(m, rng, rng.choice(["1", "L", "LA", "RGBA"]), size, held, False)
            if rng.random() < 0.5:
                im = m.image_composite(other, im, mask)
            else:
                im = m.image_composite(im, drawn_operand(m, rng, mode, size, held, False), mask)
            desc.append("image_composite, mask and image %s" % held)
        else:
            held = []
            at = paste_at(rng, size)
            box = at + (at[0] + rng.randrange(1, size[0] + 1), at[1] + rng.randrange(1, size[1] + 1))
            mask = drawn_operand(m, rng, rng.choice(["1", "L"]), (box[2] - box[0], box[3] - box[1]), held,
                                 last)
            c = colour(rng, im)
            im = im.copy()
            im.paste(c, box, Wrap(mask))
            desc.append("paste(%r, %r, mask %s)" % (c, box, held))
    return im


def random_image(m, rng, mode, size, randoms, desc):
    """A random image over a chain that reads pending images: its source a
    loaded image, an earlier random image, or a broken file; then steps with
    pending operands 1 to 3 deep, now and then a resize past the pixel limit
    and back; then a spread, or a noise image the chain is multiplied with."""
    k = rng.random()
    # A resize asks its source's size, which a chain holding a channel
    # operation does not state: the chained run would compute it there, a
    # read of its own. The resizes therefore come only while the chain
    # states its size, as in the run that loads each image.
    sized = True
    if k < 0.08:
        desc.append("broken file")
        im = broken_file(m, rng, mode, size)
    elif k < 0.3 and randoms:
        i = rng.randrange(len(randoms))
        desc.append("random image %d" % i)
        im = randoms[i]
        sized = False
    else:
        im = random_source(m, rng, mode, size)
    for _ in range(rng.randrange(0, 3)):
        r = rng.random()
        if r < 0.15 and not sized:
            r = 0.15
        if r < 0.05:
            desc.append("resize past the pixel limit and back")
            im = im.resize((100000, 100000), 0).resize(size, 0)
        elif r < 0.15:
            desc.append("resize")
            im = im.resize((max(1, size[0] - 1), size[1] + 1), rng.choice(FILTERS)).resize(size, 0)
        else:
            inner = []
            other = pending_operand(m, rng, mode, size, rng.randrange(1, 4), inner)
            name = rng.choice(CHOPS2[2:11])
            desc.append("chops_%s(pending: %s)" % (name, ", ".join(inner)))
            im = getattr(m, "chops_" + name)(im, other)
            sized = False
    if mode == "L" and rng.random() < 0.3:
        desc.append("multiplied with noise")
        return m.chops_multiply(m.Image.effect_noise_from_size(size, rng.choice([5.0, 40.0])), im)
    d = rng.choice([1, 2, 3, 5])
    desc.append("effect_spread(%d)" % d)
    return im.effect_spread(d)


def operand_build(m, rng, settle, steps):
    """Two to four random images made one after another, each loaded as it
    is made in the step-by-step run (one that fails to load is kept as it
    is), then read at once through channel operations in another order;
    then each random image read. The result lists the read first."""
    mode = rng.choice(list(PNG_TYPES))
    size = (rng.choice(SIDES[1:12]), rng.choice(SIDES[1:12]))
    steps.append("%s %r" % (mode, size))
    randoms = []
    for i in range(rng.randrange(2, 5)):
        desc = []
        im = random_image(m, rng, mode, size, randoms, desc)
        try:
            im = settle(im)
        except Exception:  # noqa: BLE001 - a failed load leaves the image as it was made
            pass
        randoms.append(im)
        steps.append("random image %d: %s" % (i, " | ".join(desc)))
    order = rng.sample(range(len(randoms)), len(randoms))
    read = randoms[order[0]]
    for i in order[1:]:
        name = rng.choice(CHOPS2[2:11])
        read = getattr(m, "chops_" + name)(read, randoms[i]) if rng.random() < 0.5 else \
            getattr(m, "chops_" + name)(randoms[i], read)
    steps.append("read %r" % order)
    return [read] + randoms


# ---- fixed cases: each mismatch once found, as (name, build) ----

def four_band_resize(m, mode):
    px = bytes((i * 37 + 11) % 256 for i in range(8 * 8 * 4))
    return m.Image.frombytes(mode, (8, 8), px).resize((1, 11), 3)


def rgba_rgbx(m, mode):
    return m.image_merge(mode, [Wrap(b) for b in four_band_resize(m, mode).split()])


def one_with_166(m):
    d = m.ImageDraw(m.Image.new("1", (9, 7), 0))
    d.rectangle((1, 1, 6, 5), 166, None, 1)
    return d.image


def drawn_circle(m):
    d = m.ImageDraw(m.ops_invert(m.Image.new("L", (33, 9), 200)).convert("1"))
    d.ellipse((2, 0, 30, 8), 166, 255, 1)
    d.ellipse((10, 2, 20, 6), 1, None, 1)
    d.line((0, 0, 32, 8), 77, 2)
    return d.image


def pasted_onto_empty(m, how):
    base = m.Image.new("RGBA", (0, 0))
    src = m.Image.new("RGBA", (3, 2), (1, 2, 3, 4))
    if how == "paste":
        base.paste(Wrap(src), (0, 0))
    else:
        base.alpha_composite(src)
    return base


PASTE_MODES = ["L", "LA", "RGB", "RGBA", "CMYK", "HSV", "YCbCr", "P", "PA", "1"]


def pasted_through_rgba_mask(m, colour):
    # A premultiplied mask's sum passes 255 here: it saturates.
    mask = small(m, "RGBa", (2, 1), [0, 0, 0, 1, 9, 9, 9, 200])
    out = []
    for mode in PASTE_MODES:
        base = m.Image.new("RGB", (2, 1), (100, 100, 100)).convert(mode)
        src = m.Image.new("RGB", (2, 1), (200, 200, 200)).convert(mode)
        base.paste(src.getpixel_formatted((0, 0)) if colour else Wrap(src), None, Wrap(mask))
        out.append(base)
    return out


def drawn_on_empty(m):
    # Boxes starting left of and above an empty image, then another drawing.
    out = []
    for size in ((0, 5), (7, 0), (0, 0)):
        for mode in ("L", "LA", "RGB", "RGBA"):
            d = m.ImageDraw(m.Image.new(mode, size))
            ink = (9,) * len(mode)
            d.rectangle((-2, -1, 3, 3), ink, None, 1)
            d.rounded_rectangle((-2, -1, 3, 3), 2, ink, None, 1)
            d.line((0, 0, 4, 4), ink, 1)
            out.append(d.image)
    return out


def multiplied_and_screened(m, size):
    out = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        a, b = m.Image.new(mode, size), m.Image.new(mode, size)
        out.append(m.chops_screen(m.chops_multiply(a, b), b))
    return out


def kernel_near_half(m, n):
    # Noise with kernels whose sums land within a rounding step of a half
    # somewhere: a sum taken unfused converts to one apart there.
    im = m.Image.frombytes("L", (16, 12), random_bytes(random.Random(0), 192))
    if n == 3:
        return im.kernel_filter([1, 1, -1, 2, 0.5, -2, 0.5, 3, 0], None, 0, (3, 3))
    return im.kernel_filter([-2, 0.5, 1, 0, 1, -1, 0, 1, -1, -2, -2, 3, 2, 1, 1, 0, 3, -2, -1, 2,
                             -1, 0.5, 0.5, 0, 0.5], 7, 3, (5, 5))


def small(m, mode, size, data):
    return m.Image.frombytes(mode, size, bytes(data))


FIXED = [
    ("grayscale after invert", lambda m: m.ops_grayscale(m.ops_invert(small(m, "L", (4, 1), [10, 100, 200, 250])))),
    ("grayscale after transpose", lambda m: m.ops_grayscale(small(m, "L", (4, 1), [10, 100, 200, 250]).transpose(0))),
    ("grayscale after smooth", lambda m: m.ops_grayscale(small(m, "L", (4, 3), range(0, 240, 20)).filter_name("SMOOTH"))),
    ("RGBA lanczos 1x1", lambda m: small(m, "RGBA", (1, 1), [95, 130, 194, 0]).resize((1, 1), 1)),
    ("LA contain bicubic", lambda m: m.ops_contain(small(m, "LA", (1, 1), [95, 0]), (1, 1), 3)),
    ("LA cover box", lambda m: m.ops_cover(small(m, "LA", (2, 1), [67, 10, 90, 200]), (1, 1), 4)),
    ("P contain lanczos", lambda m: m.ops_contain(small(m, "RGB", (2, 2), range(0, 240, 20)).convert("P"), (1, 1), 1)),
    ("P scale 2", lambda m: m.ops_scale(small(m, "RGB", (2, 1), [95, 0, 9, 130, 200, 7]).convert("P"), 2, None)),
    ("PA pad", lambda m: m.ops_pad(small(m, "PA", (2, 2), [15, 255, 7, 128, 1, 0, 200, 30]), (1, 1), None, (213, 169), (0.5, 0.5))),
    ("CMYK fit bicubic", lambda m: m.ops_fit(small(m, "CMYK", (1, 2), [9, 80, 160, 250, 33, 0, 255, 7]), (2, 1), 3, 0.0, (0.5, 0.5))),
    ("CMYK fit bleed", lambda m: m.ops_fit(small(m, "CMYK", (3, 257), [(i * 29) % 256 for i in range(3 * 257 * 4)]), (26, 13), 3, 0.25, (0.5, 0.5))),
    ("I;16 cover nearest", lambda m: m.ops_cover(small(m, "I;16", (2, 1), [1, 200, 7, 3]), (21, 6), 0)),
    ("1 resize", lambda m: [small(m, "L", (16, 16), [(i * 53) % 256 for i in range(256)]).convert("1").resize((6, 8), r) for r in FILTERS]),
    ("1 thumbnail", lambda m: thumb(small(m, "L", (64, 48), [(i * 53) % 256 for i in range(64 * 48)]).convert("1"), (27, 37), 3)),
    ("L fit 1x7", lambda m: m.ops_fit(small(m, "L", (1, 7), [0, 255, 3, 250, 9, 77, 128]), (5, 5), None, 0.0, (0.5, 0.5))),
    ("I nearest half", lambda m: [small(m, "I", (5000, 1), [(i * 7) % 256 for i in range(20000)]).resize(s, 0) for s in ((10001, 3), (1666, 1))]),
    ("spread every mode", lambda m: [random_source(m, random.Random(mode), mode, (7, 5)).effect_spread(d)
                                     for mode in SAVED_MODES for d in (1, 4)]),
    ("I;16 nearest half", lambda m: [small(m, "I;16", (5000, 1), [(i * 7) % 256 for i in range(10000)]).resize(s, 0) for s in ((10001, 3), (1666, 1))]),
    ("LAB L LAB", lambda m: small(m, "LAB", (1, 1), [11, 84, 157]).convert("L").convert("LAB")),
    ("LAB enhance color 0.5", lambda m: small(m, "LAB", (3, 3), [(i * 41 + 11) % 256 for i in range(27)]).enhance_color(0.5)),
    ("LAB enhance color 1.5", lambda m: small(m, "LAB", (13, 11), [(i * 41 + 11) % 256 for i in range(429)]).enhance_color(1.5)),
    ("RGBX resize", lambda m: four_band_resize(m, "RGBX")),
    ("RGBX merge", lambda m: rgba_rgbx(m, "RGBX")),
    ("RGBa resize", lambda m: four_band_resize(m, "RGBa")),
    ("RGBa merge", lambda m: rgba_rgbx(m, "RGBa")),
    ("CMYK contrast merge", lambda m: m.image_merge("CMYK", [Wrap(b) for b in rgba_rgbx(m, "CMYK").enhance_contrast(1.7).split()])),
    ("1 with 166 nearest", lambda m: one_with_166(m).resize((13, 5), 0)),
    ("1 with 166 contain", lambda m: m.ops_contain(one_with_166(m), (13, 5), 0)),
    ("1 with 166 cover", lambda m: m.ops_cover(one_with_166(m), (13, 5), 0)),
    ("1 with 166 scale", lambda m: m.ops_scale(one_with_166(m), 2, 0)),
    ("1 subtract modulo nearest", lambda m: m.chops_subtract_modulo(one_with_166(m), m.Image.new("1", (9, 7), 255)).resize((4, 9), 0)),
    ("1 drawn circle", drawn_circle),
    ("PA to LAB", lambda m: small(m, "PA", (2, 1), [3, 200, 9, 17]).convert("LAB")),
    ("paste onto 0x0", lambda m: pasted_onto_empty(m, "paste")),
    ("alpha_composite onto 0x0", lambda m: pasted_onto_empty(m, "alpha")),
    ("kernel 3x3 near half", lambda m: kernel_near_half(m, 3)),
    ("paste through RGBa", lambda m: pasted_through_rgba_mask(m, False)),
    ("paste colour through RGBa", lambda m: pasted_through_rgba_mask(m, True)),
    ("drawn on empty", drawn_on_empty),
    ("multiply screen 7x0", lambda m: multiplied_and_screened(m, (7, 0))),
    ("multiply screen 0x7", lambda m: multiplied_and_screened(m, (0, 7))),
    ("kernel 5x5 near half", lambda m: kernel_near_half(m, 5)),
    ("contain empty", lambda m: [m.ops_contain(m.Image.new(md, (0, 5)), (4, 5), 3) for md in ("L", "RGB", "RGBA")]),
    ("contain empty refused", lambda m: m.ops_contain(m.Image.new("RGB", (0, 5)), (4, 4), 3)),
    ("fit empty", lambda m: [m.ops_fit(m.Image.new(md, (0, 3)), s, 2, 0.0, (0.5, 0.5))
                             for md in ("L", "LA", "RGB", "CMYK") for s in ((4, 3), (0, 3), (2, 7))]),
    ("fit empty refused", lambda m: m.ops_fit(m.Image.new("L", (0, 3)), (4, 2), 2, 0.0, (0.5, 0.5))),
    ("pad empty", lambda m: [m.ops_pad(m.Image.new(md, sz), (4, 3), None, c, (0.5, 0.5))
                             for md, c in (("RGBA", (1, 2, 3, 4)), ("L", 9), ("RGB", None), ("LA", 7))
                             for sz in ((0, 3),)]),
    ("pad empty refused", lambda m: m.ops_pad(m.Image.new("L", (0, 5)), (4, 3), None, 1, (0.5, 0.5))),
    ("thumbnail I", lambda m: thumb(small(m, "I", (40, 30), [(i * 13) % 256 for i in range(4800)]), (7, 5), 1)),
    ("thumbnail HSV", lambda m: thumb(small(m, "HSV", (40, 30), [(i * 13) % 256 for i in range(3600)]), (7, 5), 1)),
    ("I constant blurs", lambda m: [b(m.Image.new("I", (9, 5), v)) for v in WIDE_I for b in (
        lambda im: im.box_blur(1), lambda im: im.box_blur((0, 2)), lambda im: im.gaussian_blur(1))]),
    ("F and I to 1 undithered", lambda m: [
        m.Image.frombytes("F", (6, 1), struct.pack("<6f", *[100.0] * 6)).convert("1", dither=0),
        m.Image.frombytes("I", (6, 1), struct.pack("<6i", *[100] * 6)).convert("1", dither=0),
        m.Image.frombytes("I", (6, 1), struct.pack("<6i", *[100] * 6)).convert("P", dither=0)]),
    ("rotate 30 bilinear expand", lambda m: m.Image.frombytes("RGB", (64, 48), bytes((i * 7) % 256 for i in range(64 * 48 * 3))).rotate(30, 2, True)),
]


def thumb(im, size, f):
    im.thumbnail(size, f)
    return im


def with_alpha(im, alpha):
    im.putalpha_input(alpha)
    return im


def l_bands(m, n):
    return [Wrap(small(m, "L", (2, 2), [10 * (k + 1) + 2 * i for i in range(4)])) for k in range(n)]


TRANSFORM_FILL = ((2, 2), 0, (1, 0, 0.5, 0, 1, -0.5), 2, 1, (214, 92, 4, 108))


def spread_of(m, mode, size=(9, 7)):
    n = BANDS[mode] * size[0] * size[1]
    return small(m, mode, size, [(i * 41 + 11) % 256 for i in range(n)]).effect_spread(2)


# One image read twice by a two-image step.
READ_TWICE = {
    "blend": lambda m, x: m.image_blend(x, x, 0.3),
    "composite": lambda m, x: m.image_composite(x, x, x.convert("L")),
    "alpha_composite": lambda m, x: m.image_alpha_composite(x, x),
    "difference": lambda m, x: m.chops_difference(x, x),
}

# Chains once found to differ from their own step-by-step result, as
# (name, build(m, settle)): settle comes between the steps, and loads each
# step's result in the step-by-step run.
CHAIN_FIXED = [
    ("CMYK putalpha convert", lambda m, s: s(with_alpha(s(small(m, "CMYK", (2, 2), range(10, 26))), 7)).convert("RGB")),
    ("RGBX merge reduce", lambda m, s: s(m.image_merge("RGBX", l_bands(m, 4))).reduce((1, 2), None)),
    ("CMYK merge min_filter", lambda m, s: s(m.image_merge("CMYK", l_bands(m, 4))).min_filter(3)),
    ("RGBA merge rotate", lambda m, s: s(m.image_merge("RGBA", l_bands(m, 4))).rotate(30, 2)),
    ("CMYK merge rank_filter", lambda m, s: s(m.image_merge("CMYK", l_bands(m, 4))).rank_filter(3, 2)),
    ("LA merge quad", lambda m, s: s(m.image_merge("LA", l_bands(m, 2))).transform((3, 3), 3, (0, 0, 0, 2, 2, 2, 2, 0), 2)),
    ("RGBX putalpha transform", lambda m, s: s(with_alpha(s(small(m, "RGBX", (2, 1), range(10, 90, 10)).copy()), 0)).transform(*TRANSFORM_FILL)),
    ("RGBa putalpha transform", lambda m, s: s(with_alpha(s(small(m, "RGBa", (2, 1), range(10, 90, 10)).copy()), 0)).transform(*TRANSFORM_FILL)),
    ("RGBX putalpha rotate", lambda m, s: s(with_alpha(s(small(m, "RGBX", (3, 2), range(10, 250, 10)).copy()), 0)).rotate(30, 2)),
    ("PA band convert", lambda m, s: s(small(m, "PA", (4, 1), [10, 255, 100, 0, 200, 128, 7, 255]).getchannel(0)).convert("RGB")),
    ("PA rank_filter pad", lambda m, s: m.ops_pad(s(small(m, "PA", (12, 1), [0, 255] * 12).rank_filter(3, 4)), (13, 1), 4, None, (0, 0))),
    ("PA box_blur resize pad", lambda m, s: m.ops_pad(s(s(small(m, "PA", (12, 1), [0, 255] * 12).box_blur(1)).resize((6, 2), 0, None, None)), (7, 2), 0, None, (0, 0))),
    ("P text equalize", lambda m, s: m.ops_equalize(s(drawn_through_mask(m, "text")), None)),
    ("P multiline_text equalize", lambda m, s: m.ops_equalize(s(drawn_through_mask(m, "multiline_text")), None)),
    ("P bitmap equalize", lambda m, s: m.ops_equalize(s(drawn_through_mask(m, "bitmap")), None)),
    ("LAB spread enhance color resize", lambda m, s: s(spread_of(m, "LAB", (31, 1))).enhance_color(1.5).resize((63, 2), 2, None, 3.0)),
    ("LAB spread enhance contrast", lambda m, s: s(spread_of(m, "LAB")).enhance_contrast(1.5)),
    ("RGB spread blend self", lambda m, s: READ_TWICE["blend"](m, s(spread_of(m, "RGB")))),
    ("I;16 spread composite self", lambda m, s: READ_TWICE["composite"](m, s(spread_of(m, "I;16")))),
    ("RGBA spread alpha_composite self", lambda m, s: READ_TWICE["alpha_composite"](m, s(spread_of(m, "RGBA")))),
    ("P spread difference self", lambda m, s: READ_TWICE["difference"](m, s(spread_of(m, "P")))),
    ("L noise difference self", lambda m, s: READ_TWICE["difference"](m, s(m.Image.effect_noise_from_size((9, 7), 40.0)))),
]


# ---- running ------------------------------------------------------------------

def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class LayoutError(Exception):
    """A result holding other bytes than its mode holds: no error the module
    raises, a fault of the record's own."""


_pixel_bytes = {}


def check_layout(m, im, data):
    """Raises LayoutError unless the bytes are as many as a new image of the
    result's mode and size holds."""
    mode, (w, h) = im.mode, im.size
    if mode not in _pixel_bytes:
        _pixel_bytes[mode] = len(m.Image.new(mode, (1, 1)).tobytes_unpacked())
    if len(data) != _pixel_bytes[mode] * w * h:
        raise LayoutError("%d bytes for %s %dx%d" % (len(data), mode, w, h))


def outcome(m, build, loaded_too=False, each=False):
    """Mode, size and digest of the result(s) of build(), or the error, then
    the state the random generator was left in. With `loaded_too`, the
    length and digest of the palette with its alpha as well, and the mode
    and first pixel of the result loaded. With `each`, every result is read
    in its turn and one that fails gives its own error."""
    try:
        res = build()
        ims = res if isinstance(res, list) else [res]
        out = []
        for im in ims:
            try:
                data = im.tobytes_unpacked()
            except Exception as e:  # noqa: BLE001
                if not each:
                    raise
                out.append(["error", type(e).__name__, str(e)])
                continue
            check_layout(m, im, data)
            out.append([im.mode, list(im.size), digest(data)])
            if loaded_too:
                p = im.getpalette_with_input("RGBA")
                out[-1].append(p and [len(p), digest(bytes(p))])
                im = loaded(im.copy())
                px = im.getpixel_formatted((0, 0)) if im.size[0] and im.size[1] else None
                out[-1] += [im.mode, repr(px)]
    except Exception as e:  # noqa: BLE001 - every error is part of the record
        out = ["error", type(e).__name__, str(e)]
    # Where the run left the shared generator: the next random image draws
    # from there.
    state = m._set_effect_rng_state(1)
    m._set_effect_rng_state(state)
    return out + [["generator", state]]


def telemetry_check(m, active):
    """The back end the last pipeline's telemetry names (None without a
    record) and what is wrong with it (None when nothing is)."""
    t = m.take_pipeline_telemetry()
    if not t or "actual_backend" not in t:
        return None, None
    ran = t["actual_backend"]
    if ran not in active:
        return ran, "ran on %r with %r active" % (ran, active)
    if ran == "cpu" and len(active) > 1 and t["fallback_reason"] is None:
        return ran, "ran on the CPU without a reason while %r are active" % (active,)
    return ran, None


def loaded(im):
    try:
        im.load()
    except ValueError as e:
        # A "P" image merged from bands keeps no palette to load with: its
        # pixels are computed instead, which settles the step all the same.
        if "no retained palette" not in str(e):
            raise
        im.tobytes_unpacked()
    return im


def chained(im):
    return im


def s_draw_any(m, rng, im):
    """A drawing by any method of ImageDraw: the shapes of s_draw, a regular
    polygon, a path, or one through a mask (text, multi-line text, bitmap),
    which composes at once instead of joining the chain."""
    k = rng.randrange(15)
    if k < 10:
        return s_draw(m, rng, im, kinds=10)
    w, h = im.size
    d = m.ImageDraw(im)
    ink = colour(rng, im)
    fill = ink if rng.random() < 0.6 else None
    xy = (rng.randrange(-3, w + 2), rng.randrange(-3, h + 2))
    if k == 10:
        d.text(xy, "Hg", ink)
    elif k == 11:
        d.multiline_text(xy, "x\nQ", ink)
    elif k == 12:
        mode = rng.choice(["1", "L", "RGBA"])
        mask = random_source(m, rng, mode, (rng.randrange(1, 9), rng.randrange(1, 9)))
        d.bitmap(xy, mask, ink)
        xy += (mode, mask.size)
    elif k == 13:
        xy += (rng.randrange(1, 12), rng.randrange(3, 8))
        d.regular_polygon((xy[0], xy[1], xy[2]), xy[3], rng.choice([0, 30]), fill, ink, 1)
    else:
        xy = [(rng.randrange(-2, w + 2), rng.randrange(-2, h + 2)) for _ in range(rng.randrange(3, 7))]
        d.shape(xy, fill, ink)
    return "draw%d(%r, ink %r, fill %r)" % (k, xy, ink, fill), d.image


def drawn_through_mask(m, method):
    """A "P" image without a palette drawn on through a mask."""
    d = m.ImageDraw(small(m, "P", (9, 6), range(0, 108, 2)))
    if method == "bitmap":
        d.bitmap((2, 1), small(m, "L", (3, 2), [255, 0, 128, 9, 255, 255]), 200)
    else:
        getattr(d, method)((1, 0), "x", 200)
    return d.image


def short_build(m, rng, settle, steps):
    kind, im = ("source", generated_source(m, rng)) if rng.random() < 0.1 else pipeline_source(m, rng)
    steps.append("%s %s %r" % (kind, im.mode, im.size))
    im = settle(im)
    if rng.random() < 0.5:  # drawn on before its steps
        desc, im = s_draw_any(m, rng, im)
        im = settle(im)
        steps.append(desc)
    for step in steps_of(rng, rng.randrange(1, 5)):
        desc, im = step(m, rng, im)
        im = settle(im)
        steps.append(desc)
        if rng.random() < 0.2:  # a split batch now and then
            im.tobytes_unpacked()
    return im


# The pipelines of a seed: key prefix, rng seed and builder.
KINDS = {"": (lambda seed: seed, short_build), "long:": (lambda seed: "long %d" % seed, long_build),
         "edge:": (lambda seed: "edge %d" % seed, edge_build),
         "fill:": (lambda seed: "fill %d" % seed, fill_build),
         "file:": (lambda seed: "file %d" % seed, file_build),
         "empty:": (lambda seed: "empty %d" % seed, empty_build),
         "operand:": (lambda seed: "operand %d" % seed, operand_build)}


def pipeline(m, seed, kind, settle):
    """Runs one pipeline of a seed; returns its steps and its outcome."""
    rng_seed, build = KINDS[kind]
    rng = random.Random(rng_seed(seed))
    steps = []
    return steps, outcome(m, lambda: build(m, rng, settle, steps),
                          loaded_too=kind in ("file:", "empty:"), each=kind == "operand:")


def active_list(m):
    return [b for b in m.active_backends()]


def child(config, work, fixed):
    """Records {key: [chained outcome, its telemetry fault, steps, back end
    named, step-by-step outcome, its telemetry fault]}."""
    import _core_parallel as m
    for name in CONFIGS[config]:
        m.enable_backend(name)
    # Which back end runs a pipeline never depends on how busy the machine is:
    # no batch is kept off the device for its estimated time.
    m._set_gpu_throughput_guard(False)
    # Every step SIMD admits goes to it, none to the CPU for speed.
    m._set_simd_speed_routing(False)
    active = active_list(m)
    m.set_pipeline_telemetry(True)
    records = {}

    def run(build):
        # Every run draws its spreads from one state: the chained run, the
        # step-by-step one and each back-end set move the same pixels.
        m._set_effect_rng_state(1)
        m.take_pipeline_telemetry()
        out = build()
        return (out,) + telemetry_check(m, active)

    if fixed:
        for name, build in FIXED:
            out, ran, fault = run(lambda: outcome(m, lambda: build(m)))
            records["fixed:" + name] = [out, fault, [], ran, out, None]
        for name, build in CHAIN_FIXED:
            out, ran, fault = run(lambda: outcome(m, lambda: build(m, chained)))
            step, _, step_fault = run(lambda: outcome(m, lambda: build(m, loaded)))
            records["fixed:" + name] = [out, fault, [], ran, step, step_fault]
    for kind, seed in work:
        (steps, out), ran, fault = run(lambda: pipeline(m, seed, kind, chained))
        (_, step), _, step_fault = run(lambda: pipeline(m, seed, kind, loaded))
        records[kind + str(seed)] = [out, fault, steps, ran, step, step_fault]
    json.dump(records, sys.stdout)


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        seeds += range(int(a), int(b or a) + 1)
    return seeds


def run_all(seeds, fixed=True, jobs=None, configs=tuple(CONFIGS), long_seeds=None,
            edge_seeds=None, fill_seeds=None, file_seeds=None, empty_seeds=None,
            operand_seeds=None):
    """Records of every back-end set: {config: {key: record}}: the short,
    edge, fill, file, empty and operand pipelines of `seeds` and the long
    ones of `long_seeds` (the same seeds unless given, as for `edge_seeds`,
    `fill_seeds`, `file_seeds`, `empty_seeds` and `operand_seeds`), split
    between `jobs` children per back-end set."""
    jobs = jobs or max(1, (os.cpu_count() or 2) // len(configs))
    long_seeds = seeds if long_seeds is None else long_seeds
    edge_seeds = seeds if edge_seeds is None else edge_seeds
    fill_seeds = seeds if fill_seeds is None else fill_seeds
    file_seeds = seeds if file_seeds is None else file_seeds
    empty_seeds = seeds if empty_seeds is None else empty_seeds
    operand_seeds = seeds if operand_seeds is None else operand_seeds
    work = ([("", s) for s in seeds] + [("long:", s) for s in long_seeds] +
            [("edge:", s) for s in edge_seeds] + [("fill:", s) for s in fill_seeds] +
            [("file:", s) for s in file_seeds] + [("empty:", s) for s in empty_seeds] +
            [("operand:", s) for s in operand_seeds])
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["NODEVICE_SELECT"] = "1"
    procs = []
    for config in configs:
        for j in range(jobs):
            # The work goes through a pipe: a long range overruns the
            # command line's length limit.
            code = ("import json, sys; sys.path.insert(0, %r); import differential; "
                    "differential.child(%r, json.load(sys.stdin), %r)"
                    % (here, config, fixed and j == 0))
            p = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            p.stdin.write(json.dumps(work[j::jobs]))
            p.stdin.close()
            p.stdin = None  # communicate() below only reads
            procs.append((config, p))
    results = {c: {} for c in configs}
    for config, p in procs:
        out, err = p.communicate()
        if p.returncode != 0:
            raise RuntimeError("%s child failed (%d):\n%s" % (config, p.returncode, err[-4000:]))
        results[config].update(json.loads(out))
    return results


def failed(out):
    return out[0] == "error"


def mismatches(results):
    """(key, config, what) for every record whose chained outcome differs
    from the CPU's chained one or whose step-by-step outcome differs from
    the CPU's step-by-step one, for every step-by-step outcome that differs
    from the chained one, for every result holding other bytes than its mode
    holds, and for every telemetry fault. Where both fail,
    the messages may differ: a chain reports the first error it meets when
    read, after any a later step raised when it was built."""
    cpu = results["cpu"]
    found = []
    for config, recs in results.items():
        for key, rec in recs.items():
            for fault in (rec[1], rec[5]):
                if fault is not None:
                    found.append((key, config, "telemetry: " + fault))
            for out in (rec[0], rec[4]):
                if failed(out) and out[1] == LayoutError.__name__:
                    found.append((key, config, "layout: " + out[2]))
            want, want_step = cpu[key][0], cpu[key][4]
            if rec[0] != want:
                found.append((key, config, "cpu %s, %s chained %s" % (want, config, rec[0])))
            if rec[4] != want_step:
                found.append((key, config, "cpu step by step %s, %s step by step %s"
                              % (want_step, config, rec[4])))
            if config == "cpu" and rec[4] != rec[0] and not (failed(rec[0]) and failed(rec[4])):
                found.append((key, config, "chained %s, step by step %s" % (rec[0], rec[4])))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("seeds", help="A-B[,C-D...]")
    ap.add_argument("--show", action="store_true", help="print each seed's steps")
    ap.add_argument("--no-fixed", action="store_true")
    ap.add_argument("--jobs", type=int)
    ap.add_argument("--long", help="the long pipelines' seeds, when not the same")
    args = ap.parse_args()
    seeds = parse_seeds(args.seeds)
    long_seeds = parse_seeds(args.long) if args.long else seeds
    results = run_all(seeds, not args.no_fixed, args.jobs, long_seeds=long_seeds)
    if args.show:
        for kind, some in (("", seeds), ("long:", long_seeds), ("edge:", seeds), ("fill:", seeds),
                           ("file:", seeds), ("empty:", seeds), ("operand:", seeds)):
            for s in some:
                rec = results["cpu"][kind + str(s)]
                print(kind + str(s), rec[2], rec[0])
    bad = mismatches(results)
    for key, config, what in bad:
        steps = results["cpu"][key][2]
        print("%s [%s] %s\n    %s" % (key, config, " | ".join(steps), what))
    print("%d short, %d long, %d edge, %d fill, %d file, %d empty and %d operand pipelines, "
          "chained and step by step, %d back-end sets, %d mismatches"
          % (len(seeds), len(long_seeds), len(seeds), len(seeds), len(seeds), len(seeds),
             len(seeds), len(results), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
