"""Which calls compute the image they are given when they are called, so
that a pending random image it holds draws at that call: the lists the
README gives under "Sizes and random images", pinned call by call and for
every pair of modes `convert` takes, and a table built from the module's
surface (every public function, method and property that takes an image)
that must name the calls those lists name. The oracle is the generator
itself: after the call it stands either where it stood before (nothing
drew) or where loading the same random image, made the same way, leaves
it."""
import io
import os
import re
import types

import pytest

import _core_parallel as m
from pngmake import png
from test_exif_transpose import build as exif_block, jpeg_with

MODES = ["1", "L", "P", "LA", "La", "PA", "RGB", "YCbCr", "LAB", "HSV", "RGBA", "RGBa", "RGBX",
         "CMYK", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"]
GREY16 = ["I;16", "I;16L", "I;16B", "I;16N"]

# The conversions recorded as steps (besides a mode to itself), as the
# README lists them; every other one computes the image, but those refused,
# which compute nothing unless the image is "1".
COLOUR_TARGETS = ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "LAB", "I", "F"]
STEPS = {**dict.fromkeys(["L", "LA", "RGB", "RGBA", "RGBX", "LAB"], COLOUR_TARGETS),
         **dict.fromkeys(GREY16, ["L", "LA", "RGB", "RGBA", "YCbCr", "HSV", "LAB"]),
         "CMYK": ["RGB", "LAB"], "PA": ["RGB", "LAB"]}


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def source(mode="RGB", size=(9, 7), k=41):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * size[0] * size[1]
    return m.Image.frombytes(mode, size, bytes((i * k + 11) % 256 for i in range(n)))


def spread(mode="RGB"):
    return source(mode).effect_spread(2)


def untold(mode="RGB"):
    """A random image in a chain that does not state its size."""
    return m.chops_multiply(spread(mode), source(mode, k=7))


def blended(mode="RGB"):
    """A random image in a chain that does not state its mode."""
    return m.image_blend(spread(mode), source(mode, k=7), 0.5)


def keyed():
    """A spread over a file that names a transparent colour."""
    data = png(3, 2, 2, [bytes(range(9)), bytes(range(9, 18))], trns=b"\0\0\0\1\0\2")
    return m.Image.open(io.BytesIO(data)).effect_spread(1)


def paletted(mode="P"):
    """A spread over an image whose palette holds (3, 4, 5) at index 1."""
    im = source(mode)
    im.putpalette(bytes(range(48)), "RGB")
    return im.effect_spread(2)


def turned():
    """A spread over a file whose EXIF orientation turns it."""
    return jpeg_with(exif_block(False)).effect_spread(1)


def pasted(dest, im, box=(1, 1), mask=None):
    dest = dest.copy()
    dest.paste(Wrap(im), box, mask and Wrap(mask))
    return dest


def drawn(im, how, mode=None):
    d = m.ImageDraw(im, mode)
    how(d)
    return d.image


def stamped(im, over):
    im = im.copy()
    im.alpha_composite(over, (0, 0))
    return im


def coloured(im):
    im = im.copy()
    im.paste((1, 2, 3), (0, 0, 2, 2))
    return im


LINE = [(0, 0), (5, 5)]

# (the random image, the call over it, whether it draws at the call).
CALLS = {
    # Calls that give pixels, bytes or values of them, save, load, verify.
    "tobytes": (spread, lambda r: r.tobytes_unpacked(), True),
    "getpixel": (spread, lambda r: r.getpixel_formatted((0, 0)), True),
    "getdata": (spread, lambda r: r.getdata_formatted(None), True),
    "histogram": (spread, lambda r: r.histogram_with_input(), True),
    "histogram's mask": (lambda: spread("L"), lambda r: source("L").histogram_with_input(Wrap(r)), True),
    "getextrema": (spread, lambda r: r.getextrema_formatted(), True),
    "getcolors": (spread, lambda r: r.getcolors_formatted(256), True),
    "getbbox": (spread, lambda r: r.getbbox(False), True),
    "getprojection": (spread, lambda r: r.getprojection(), True),
    "stat": (spread, lambda r: r.stat_formatted(), True),
    "save": (spread, lambda r: r.save(io.BytesIO(), "PNG"), True),
    "load": (spread, lambda r: r.load(), True),
    "verify": (spread, lambda r: r.verify(), True),
    "crop with a box": (spread, lambda r: r.crop((0, 0, 2, 2)), True),
    "crop with a box outside": (spread, lambda r: r.crop((20, 20, 22, 22)), True),
    "thumbnail": (spread, lambda r: r.thumbnail((4, 4)), True),
    "split": (spread, lambda r: r.split(), True),
    "getchannel": (spread, lambda r: r.getchannel(0), True),
    "exif_transpose that turns": (turned, lambda r: m.ops_exif_transpose(r), True),
    "exif_transpose that does not turn": (spread, lambda r: m.ops_exif_transpose(r), False),
    "quantize": (spread, lambda r: r.quantize(16), True),
    "mode_filter": (spread, lambda r: r.mode_filter(3), True),
    "unsharp_mask": (spread, lambda r: r.unsharp_mask(2, 150, 3), True),
    "point float table into F": (lambda: spread("L"), lambda r: r.point([float(i) for i in range(256)], "F"), True),
    "point function on I": (lambda: spread("I"), lambda r: r.point(lambda v: v * 2), True),
    "point function on F": (lambda: spread("F"), lambda r: r.point(lambda v: v * 2), True),
    "point function on I;16": (lambda: spread("I;16"), lambda r: r.point(lambda v: v * 2), True),
    "point table on L": (lambda: spread("L"), lambda r: r.point(list(range(256))), False),
    "point function on L": (lambda: spread("L"), lambda r: r.point(lambda v: 255 - v), False),
    "enhance_contrast on L": (lambda: spread("L"), lambda r: r.enhance_contrast(1.5), False),
    "enhance_contrast on HSV": (lambda: spread("HSV"), lambda r: r.enhance_contrast(1.5), False),
    "enhance_contrast on LAB": (lambda: spread("LAB"), lambda r: r.enhance_contrast(1.5), True),
    "enhance_color on RGB": (spread, lambda r: r.enhance_color(1.5), False),
    "enhance_color on HSV": (lambda: spread("HSV"), lambda r: r.enhance_color(1.5), True),
    "putpixel_mode on L": (lambda: spread("L"), lambda r: r.putpixel_mode((0, 0), 3), False),
    "putpixel_mode on I": (lambda: spread("I"), lambda r: r.putpixel_mode((0, 0), 3), True),
    "putpixel_mode on F": (lambda: spread("F"), lambda r: r.putpixel_mode((0, 0), 3.0), True),
    "putpixel_mode on I;16": (lambda: spread("I;16"), lambda r: r.putpixel_mode((0, 0), 3), True),
    "putdata on L": (lambda: spread("L"), lambda r: r.putdata_formatted([1] * 63), False),
    "putdata on I;16": (lambda: spread("I;16"), lambda r: r.putdata_formatted([1] * 63), True),
    "putalpha_input's image onto a loaded image":
        (lambda: spread("L"), lambda r: source("RGBA").putalpha_input(Wrap(r)), True),
    "putalpha_input's image onto a pending image":
        (lambda: spread("L"), lambda r: source("RGBA").transpose(0).putalpha_input(Wrap(r)), True),
    "putalpha_input of a value": (lambda: spread("RGBA"), lambda r: r.putalpha_input(77), False),
    "putpalette on P": (lambda: spread("P"), lambda r: r.putpalette(bytes(range(48)), "RGB"), True),
    "putpalette on L": (lambda: spread("L"), lambda r: r.putpalette(bytes(range(48)), "RGB"), True),
    "ImageDraw text": (spread, lambda r: drawn(r, lambda d: d.text((1, 1), "Hg", (1, 2, 3))), True),
    "ImageDraw multiline_text":
        (spread, lambda r: drawn(r, lambda d: d.multiline_text((1, 1), "x\nQ", (1, 2, 3))), True),
    "ImageDraw bitmap":
        (spread, lambda r: drawn(r, lambda d: d.bitmap((1, 1), source("L", (3, 2)), (1, 2, 3))), True),
    "ImageDraw line": (spread, lambda r: drawn(r, lambda d: d.line(LINE, (1, 2, 3))), False),
    "ImageDraw line in RGBA over RGB":
        (spread, lambda r: drawn(r, lambda d: d.line(LINE, (1, 2, 3, 4)), "RGBA"), False),
    # Calls that ask a size, over a chain that states it and one that does not.
    "resize, size stated": (spread, lambda r: r.resize((4, 4), 0), False),
    "resize": (untold, lambda r: r.resize((4, 4), 0), True),
    "ops_fit, size stated": (spread, lambda r: m.ops_fit(r, (4, 4), 0, 0.0, (0.5, 0.5)), False),
    "ops_fit": (untold, lambda r: m.ops_fit(r, (4, 4), 0, 0.0, (0.5, 0.5)), True),
    "ops_pad": (untold, lambda r: m.ops_pad(r, (4, 4), 0, None, (0.5, 0.5)), True),
    "ops_contain": (untold, lambda r: m.ops_contain(r, (4, 4), 0), True),
    "ops_cover": (untold, lambda r: m.ops_cover(r, (4, 4), 0), True),
    "ops_scale, size stated": (spread, lambda r: m.ops_scale(r, 0.5, 0), False),
    "ops_scale": (untold, lambda r: m.ops_scale(r, 0.5, 0), True),
    "ops_crop_border, size stated": (spread, lambda r: m.ops_crop_border(r, 1), False),
    "ops_crop_border": (untold, lambda r: m.ops_crop_border(r, 1), True),
    "putdata": (lambda: untold("L"), lambda r: r.putdata_formatted([1] * 63), True),
    "putpixel_mode": (lambda: untold("L"), lambda r: r.putpixel_mode((0, 0), 3), True),
    "paste's image": (untold, lambda r: pasted(source("RGB"), r), True),
    "paste's image, size stated": (spread, lambda r: pasted(source("RGB"), r), False),
    "paste's mask": (lambda: untold("L"), lambda r: pasted(source("RGB"), source("RGB", k=3), (0, 0), r), True),
    "paste onto an image": (untold, lambda r: pasted(r, source("RGB", (3, 2))), False),
    "paste of a colour without a mask onto an image": (untold, coloured, True),
    "blend's first image": (untold, lambda r: m.image_blend(r, source("RGB"), 0.5), True),
    "blend's second image": (untold, lambda r: m.image_blend(source("RGB"), r, 0.5), True),
    "composite's first image": (untold, lambda r: m.image_composite(r, source("RGB"), source("L")), True),
    "composite's second image": (untold, lambda r: m.image_composite(source("RGB"), r, source("L")), False),
    "composite's mask":
        (lambda: untold("L"), lambda r: m.image_composite(source("RGB"), source("RGB", k=3), r), True),
    "image_alpha_composite's first image":
        (lambda: untold("RGBA"), lambda r: m.image_alpha_composite(r, source("RGBA")), True),
    "image_alpha_composite's second image":
        (lambda: untold("RGBA"), lambda r: m.image_alpha_composite(source("RGBA"), r), True),
    "alpha_composite onto an image": (lambda: untold("RGBA"), lambda r: stamped(r, source("RGBA", k=3)), True),
    "alpha_composite's image": (lambda: untold("RGBA"), lambda r: stamped(source("RGBA", k=3), r), True),
    "merge's first band":
        (lambda: untold("L"), lambda r: m.image_merge("RGB", [Wrap(r), Wrap(source("L")), Wrap(source("L"))]), True),
    "merge's second band":
        (lambda: untold("L"), lambda r: m.image_merge("RGB", [Wrap(source("L")), Wrap(r), Wrap(source("L"))]), True),
    "channel operation's image": (untold, lambda r: m.chops_multiply(source("RGB"), r), False),
    "rotate": (untold, lambda r: r.rotate(30, 0, True), False),
    "transpose": (untold, lambda r: r.transpose(0), False),
    "size": (untold, lambda r: r.size, True),
    # Calls that ask a mode, over a chain that does not state it.
    "mode": (blended, lambda r: r.mode, True),
    "channel operation's image made by a blend": (blended, lambda r: m.chops_multiply(source("RGB"), r), True),
    "blend's image made by a blend": (blended, lambda r: m.image_blend(source("RGB"), r, 0.5), True),
    "paste's image made by a blend": (blended, lambda r: pasted(source("RGB"), r), True),
    "paste onto an image made by a blend": (blended, lambda r: pasted(r, source("RGB", (3, 2))), True),
    "convert of a keyed file to RGBA": (keyed, lambda r: r.convert("RGBA"), True),
    "convert of a keyed file to LA": (keyed, lambda r: r.convert("LA"), True),
    "convert of a keyed file to RGB": (keyed, lambda r: r.convert("RGB"), False),
    "convert with a matrix": (spread, lambda r: r.convert("L", matrix=[0.3, 0.5, 0.2, 0]), True),
    "convert with a matrix to RGB": (spread, lambda r: r.convert("RGB", matrix=[1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0]), True),
}


def drawn_at(make, call, prepare=None):
    """Whether the call drew the random image; the generator stands where
    nothing drew or where loading the random image leaves it, nowhere else.
    `prepare` makes the call's receiver from the image (a drawing over it),
    which may draw before the call."""
    m._set_effect_rng_state(1)
    make().load()
    loaded = m._set_effect_rng_state(1)
    r = make()
    assert m._set_effect_rng_state(1) == 1  # making it draws nothing
    if prepare is not None:
        r = prepare(r)
    before = m._set_effect_rng_state(1)
    m._set_effect_rng_state(before)
    try:
        call(r)
        refused = None
    except Exception as e:
        refused = e
    after = m._set_effect_rng_state(1)
    assert after in (1, loaded)
    return after != before, refused


@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_draws_a_pending_random_image_as_the_readme_lists(name):
    make, call, draws = CALLS[name]
    got, refused = drawn_at(make, call)
    assert refused is None
    assert got == draws


def test_an_image_the_call_does_not_compute_draws_after_those_it_does():
    """The README's example: in image_blend(a, chops_lighter(b, c)) the
    call computes the channel operation, whose size is not told, and not
    `a`, so `b` draws first, read at once as when `b` is loaded first."""
    def blended(order):
        m._set_effect_rng_state(1)
        ims = {"a": spread(), "b": spread()}
        for name in order:
            ims[name].load()
        return m.image_blend(ims["a"], m.chops_lighter(ims["b"], source(k=7)), 0.5).tobytes_unpacked()
    assert blended("") == blended("ba") != blended("ab")


@pytest.mark.parametrize("source_mode", MODES)
def test_every_conversion_draws_as_the_readme_lists(source_mode):
    wrong = {}
    for target in MODES:
        got, refused = drawn_at(lambda: spread(source_mode), lambda r: r.convert(target))
        if refused is not None:
            want = source_mode == "1"
        else:
            want = target != source_mode and target not in STEPS.get(source_mode, [])
        if got != want:
            wrong[target] = (got, refused)
    assert wrong == {}


# The table built from the module's surface: every public function and
# method that takes an image, each image argument given an image whose
# size is not told, one whose mode is not told and one whose size and mode
# are both told, plus the argument values that change what the call
# computes: boxes, centres, destinations, images smaller and larger than
# the receiver, colours against indices, tuples against ints, conversions
# and masks. Each recipe names the argument, the mode of the image given
# there (or what makes it) and the call over that image x.
def sized_away(make):
    """A random image whose steps do not tell its size: a paste onto it."""
    r = make()
    r.paste(Wrap(source(r.mode, (2, 2))), (0, 0))
    return r


def moded_away(make):
    """A random image whose steps do not tell its mode: a transform of it
    (of a mode its storage names; the steps tell every other mode)."""
    r = make()
    return r.transform(r.size, 0, (1, 0, 0, 0, 1, 0))


KINDS = {"size and mode told": lambda make: make(), "size not told": sized_away,
         "mode not told": moded_away}
IDENTITY_CUBE = [v for b in (0, 1) for g in (0, 1) for r in (0, 1) for v in (r, g, b)]


class Sharpen:
    name = "SHARPEN"

    def _apply(self, im):
        return im.filter_name(self.name)


def executor_submit(x):
    ex = m.GpuBatchExecutor(max_jobs=1, max_in_flight=1)
    try:
        ex.submit(x)
        ex.next_result()
    finally:
        ex.close()


def onto(dest, x, *args):
    dest.paste(Wrap(x), *args)
    return dest


def drawing(how, mode="RGB"):
    """A drawing call's row: the call on a drawing made over the image first."""
    return how, lambda x: m.ImageDraw(x, mode)


def tuples(mode):
    """A pixel tuple of `mode`'s bands for each of a 9 x 7 image's pixels."""
    return [(1,) * len(m.Image.new(mode, (1, 1)).getbands())] * 63


RGB, L = source, lambda: source("L")
SQUARE = [(1, 1), (5, 5)]
RECIPES = {
    "alpha_composite": [("self", "RGBA", lambda x: x.alpha_composite(source("RGBA"))),
                        ("im", "RGBA", lambda x: source("RGBA").alpha_composite(x)),
                        ("self at (1, 1)", "RGBA", lambda x: x.alpha_composite(source("RGBA"), (1, 1))),
                        ("im at (1, 1)", "RGBA", lambda x: source("RGBA").alpha_composite(x, (1, 1))),
                        ("self from a box", "RGBA",
                         lambda x: x.alpha_composite(source("RGBA"), (0, 0), (1, 1))),
                        ("im from a box", "RGBA",
                         lambda x: source("RGBA").alpha_composite(x, (0, 0), (1, 1))),
                        ("self under a smaller image", "RGBA",
                         lambda x: x.alpha_composite(source("RGBA", (3, 2)))),
                        ("self under a larger image", "RGBA",
                         lambda x: x.alpha_composite(source("RGBA", (12, 9)))),
                        ("im smaller than self", "RGBA", lambda x: source("RGBA", (12, 9)).alpha_composite(x)),
                        ("im larger than self", "RGBA", lambda x: source("RGBA", (3, 2)).alpha_composite(x))],
    "apply_transparency": [("self", "P", lambda x: x.apply_transparency())],
    "box_blur": [("self", "RGB", lambda x: x.box_blur(1))],
    "close": [("self", "RGB", lambda x: x.close())],
    "color3dlut": [("self", "RGB", lambda x: x.color3dlut((2, 2, 2), IDENTITY_CUBE, None, None))],
    "color_degenerate": [("self", "RGB", lambda x: x.color_degenerate())],
    "color_transparency": [("self", "RGB", lambda x: x.color_transparency((1, 2, 3)))],
    "compatibility_info": [("self", "RGB", lambda x: x.compatibility_info())],
    "contrast_degenerate": [("self", "RGB", lambda x: x.contrast_degenerate())],
    "convert": [("self to a step", "RGB", lambda x: x.convert("L")),
                ("self to a computed mode", "RGB", lambda x: x.convert("P"))],
    "converted_compatibility_info": [("self", "RGB", lambda x: x.converted_compatibility_info("L"))],
    "copy": [("self", "RGB", lambda x: x.copy())],
    "crop": [("self with a box", "RGB", lambda x: x.crop((0, 0, 2, 2))),
             ("self without a box", "RGB", lambda x: x.crop(None))],
    "effect_spread": [("self", "RGB", lambda x: x.effect_spread(1))],
    "enhance_brightness": [("self", "RGB", lambda x: x.enhance_brightness(1.5))],
    "enhance_color": [("self", "RGB", lambda x: x.enhance_color(1.5)),
                      ("self in HSV", "HSV", lambda x: x.enhance_color(1.5))],
    "enhance_contrast": [("self", "RGB", lambda x: x.enhance_contrast(1.5)),
                         ("self in LAB", "LAB", lambda x: x.enhance_contrast(1.5))],
    "enhance_sharpness": [("self", "RGB", lambda x: x.enhance_sharpness(1.5))],
    "entropy_with_input": [("self", "RGB", lambda x: x.entropy_with_input(None)),
                           ("mask", "L", lambda x: source().entropy_with_input(Wrap(x)))],
    "filter": [("self", "RGB", lambda x: x.filter(Sharpen))],
    "filter_name": [("self", "RGB", lambda x: x.filter_name("BLUR"))],
    "gaussian_blur": [("self", "RGB", lambda x: x.gaussian_blur(1))],
    "get_child_images": [("self", "RGB", lambda x: x.get_child_images())],
    "getbands": [("self", "RGB", lambda x: x.getbands())],
    "getbbox": [("self", "RGB", lambda x: x.getbbox(False))],
    "getchannel": [("self", "RGB", lambda x: x.getchannel(0))],
    "getcolors_formatted": [("self", "RGB", lambda x: x.getcolors_formatted(256))],
    "getdata_formatted": [("self", "RGB", lambda x: x.getdata_formatted(None))],
    "getexif": [("self", "RGB", lambda x: x.getexif())],
    "getextrema_formatted": [("self", "RGB", lambda x: x.getextrema_formatted())],
    "getim": [("self", "RGB", lambda x: x.getim())],
    "getpalette_with_input": [("self", "P", lambda x: x.getpalette_with_input(None))],
    "getpixel_formatted": [("self", "RGB", lambda x: x.getpixel_formatted((0, 0)))],
    "getprojection": [("self", "RGB", lambda x: x.getprojection())],
    "getxmp": [("self", "RGB", lambda x: x.getxmp())],
    "has_transparency_data": [("self", "RGB", lambda x: x.has_transparency_data())],
    "histogram_with_input": [("self", "RGB", lambda x: x.histogram_with_input(None)),
                             ("mask", "L", lambda x: source().histogram_with_input(Wrap(x)))],
    "indexed_color_table": [("self", "P", lambda x: x.indexed_color_table("L"))],
    "kernel_filter": [("self", "RGB", lambda x: x.kernel_filter([1.0] * 9, 9.0, 0.0, (3, 3)))],
    "load": [("self", "RGB", lambda x: x.load())],
    "lock_active_backend": [("self", "RGB", lambda x: x.lock_active_backend())],
    "max_filter": [("self", "RGB", lambda x: x.max_filter(3))],
    "median_filter": [("self", "RGB", lambda x: x.median_filter(3))],
    "min_filter": [("self", "RGB", lambda x: x.min_filter(3))],
    "mode_filter": [("self", "RGB", lambda x: x.mode_filter(3))],
    "palette_mode": [("self", "P", lambda x: x.palette_mode())],
    "paste": [("self", "RGB", lambda x: onto(x, source(k=3), (0, 0))),
              ("im", "RGB", lambda x: onto(source(k=3), x, (0, 0))),
              ("im at (1, 1)", "RGB", lambda x: onto(source(k=3), x, (1, 1))),
              ("im converted", "1", lambda x: onto(source(k=3), x, (0, 0))),
              ("mask", "L", lambda x: onto(source(k=3), source(k=5), (0, 0), Wrap(x))),
              ("self under a colour", "RGB", coloured),
              ("self in P under an index", "P", lambda x: x.paste(3, (0, 0, 2, 2)))],
    "point": [("self", "L", lambda x: x.point(list(range(256)))),
              ("self with a float table", "L", lambda x: x.point([float(i) for i in range(256)], "F"))],
    "putalpha_input": [("self", "RGBA", lambda x: x.putalpha_input(Wrap(source("L")))),
                       ("alpha", "L", lambda x: source("RGBA").putalpha_input(Wrap(x)))],
    "putdata_formatted": [("self", "L", lambda x: x.putdata_formatted([1] * 63)),
                          ("self in I;16", "I;16", lambda x: x.putdata_formatted([1] * 63)),
                          ("self with bytes", "L", lambda x: x.putdata_formatted(bytes(63))),
                          ("self with a range", "L", lambda x: x.putdata_formatted(range(63))),
                          ("self in RGB with ints", "RGB", lambda x: x.putdata_formatted([1] * 63)),
                          ("self in RGB with bytes", "RGB", lambda x: x.putdata_formatted(bytes(63))),
                          *[("self in %s with tuples" % mode, mode,
                             lambda x, mode=mode: x.putdata_formatted(tuples(mode)))
                            for mode in ["LA", "PA", "RGB", "YCbCr", "HSV", "RGBA", "RGBa", "RGBX", "CMYK"]]],
    "putpalette": [("self", "L", lambda x: x.putpalette(bytes(range(48)), "RGB"))],
    "putpixel_mode": [("self", "L", lambda x: x.putpixel_mode((0, 0), 3)),
                      ("self in I", "I", lambda x: x.putpixel_mode((0, 0), 3)),
                      ("self in RGB with a tuple", "RGB", lambda x: x.putpixel_mode((0, 0), (1, 2, 3))),
                      ("self in P with an index", paletted, lambda x: x.putpixel_mode((0, 0), 1)),
                      ("self in P with a colour in its palette", paletted,
                       lambda x: x.putpixel_mode((0, 0), (3, 4, 5))),
                      ("self in P with a colour not in its palette", paletted,
                       lambda x: x.putpixel_mode((0, 0), (3, 4, 6))),
                      ("self in PA with a colour not in its palette", lambda: paletted("PA"),
                       lambda x: x.putpixel_mode((0, 0), (3, 4, 6)))],
    "quantize": [("self", "RGB", lambda x: x.quantize(16)),
                 ("palette", "P", lambda x: source().quantize(None, None, None, None, Wrap(x)))],
    "rank_filter": [("self", "RGB", lambda x: x.rank_filter(3, 4))],
    "reduce": [("self", "RGB", lambda x: x.reduce(2, None)),
               ("self with a box", "RGB", lambda x: x.reduce(2, (0, 0, 4, 4))),
               ("self with a box covering it", "RGB", lambda x: x.reduce(2, (0, 0, 9, 7)))],
    "remap_palette": [("self", "P", lambda x: x.remap_palette(list(range(256))))],
    "resize": [("self", "RGB", lambda x: x.resize((4, 4), 0))],
    "rotate": [("self", "RGB", lambda x: x.rotate(30, 0, True)),
               ("self about a centre", "RGB", lambda x: x.rotate(30, 0, True, (1, 1))),
               ("self translated", "RGB", lambda x: x.rotate(30, 0, True, None, (1, 1))),
               ("self about a centre, not expanded", "RGB", lambda x: x.rotate(30, 0, False, (1, 1)))],
    "save": [("self", "RGB", lambda x: x.save(io.BytesIO(), "PNG"))],
    "seek": [("self", "RGB", lambda x: x.seek(0))],
    "split": [("self", "RGB", lambda x: x.split())],
    "stat_formatted": [("self", "RGB", lambda x: x.stat_formatted(None)),
                       ("mask", "L", lambda x: source().stat_formatted(Wrap(x)))],
    "tell": [("self", "RGB", lambda x: x.tell())],
    "thumbnail": [("self", "RGB", lambda x: x.thumbnail((4, 4)))],
    "tobitmap": [("self", "1", lambda x: x.tobitmap())],
    "tobytes_encoded": [("self", "RGB", lambda x: x.tobytes_encoded("RGB", "raw", ()))],
    "tobytes_unpacked": [("self", "RGB", lambda x: x.tobytes_unpacked())],
    "transform": [("self", "RGB", lambda x: x.transform((4, 4), 0, (1, 0, 0, 0, 1, 0)))],
    "transpose": [("self", "RGB", lambda x: x.transpose(0))],
    "unsharp_mask": [("self", "RGB", lambda x: x.unsharp_mask(2, 150, 3))],
    "validate_filter": [("self", "RGB", lambda x: x.validate_filter("BLUR"))],
    "verify": [("self", "RGB", lambda x: x.verify())],
    "format": [("self", "RGB", lambda x: x.format)],
    "width": [("self", "RGB", lambda x: x.width)],
    "height": [("self", "RGB", lambda x: x.height)],
    "size": [("self", "RGB", lambda x: x.size)],
    "mode": [("self", "RGB", lambda x: x.mode)],
    "image_alpha_composite": [("image1", "RGBA", lambda x: m.image_alpha_composite(x, source("RGBA"))),
                              ("image2", "RGBA", lambda x: m.image_alpha_composite(source("RGBA"), x))],
    "image_blend": [("image1", "RGB", lambda x: m.image_blend(x, source(), 0.5)),
                    ("image2", "RGB", lambda x: m.image_blend(source(), x, 0.5))],
    "image_composite": [("image1", "RGB", lambda x: m.image_composite(x, source(), L())),
                        ("image1 converted", "1", lambda x: m.image_composite(x, source(), L())),
                        ("image2", "RGB", lambda x: m.image_composite(source(), x, L())),
                        ("mask", "L", lambda x: m.image_composite(source(), source(k=3), x))],
    "image_merge": [("bands", "L", lambda x: m.image_merge("RGB", [Wrap(x), Wrap(L()), Wrap(L())]))],
    "ops_autocontrast": [("image", "RGB", lambda x: m.ops_autocontrast(x, 0.0, None)),
                         ("image with a mask", "RGB", lambda x: m.ops_autocontrast(x, 0.0, Wrap(L()))),
                         ("mask", "L", lambda x: m.ops_autocontrast(source(), 0.0, Wrap(x)))],
    "ops_colorize": [("image", "L", lambda x: m.ops_colorize(x, "black", "white", None, 0, 128, 255))],
    "ops_contain": [("image", "RGB", lambda x: m.ops_contain(x, (4, 4), 0))],
    "ops_cover": [("image", "RGB", lambda x: m.ops_cover(x, (4, 4), 0))],
    "ops_crop_border": [("image", "RGB", lambda x: m.ops_crop_border(x, 1))],
    "ops_equalize": [("image", "RGB", lambda x: m.ops_equalize(x, None)),
                     ("image with a mask", "RGB", lambda x: m.ops_equalize(x, Wrap(L()))),
                     ("mask", "L", lambda x: m.ops_equalize(source(), Wrap(x)))],
    "ops_exif_transpose": [("image", "RGB", lambda x: m.ops_exif_transpose(x)),
                           ("image that turns", turned, lambda x: m.ops_exif_transpose(x))],
    "ops_expand": [("image", "RGB", lambda x: m.ops_expand(x, 1, 0))],
    "ops_fit": [("image", "RGB", lambda x: m.ops_fit(x, (4, 4), 0, 0.0, (0.5, 0.5)))],
    "ops_flip": [("image", "RGB", lambda x: m.ops_flip(x))],
    "ops_grayscale": [("image", "RGB", lambda x: m.ops_grayscale(x))],
    "ops_invert": [("image", "RGB", lambda x: m.ops_invert(x))],
    "ops_mirror": [("image", "RGB", lambda x: m.ops_mirror(x))],
    "ops_pad": [("image", "RGB", lambda x: m.ops_pad(x, (4, 4), 0, None, (0.5, 0.5)))],
    "ops_posterize": [("image", "RGB", lambda x: m.ops_posterize(x, 4))],
    "ops_scale": [("image", "RGB", lambda x: m.ops_scale(x, 0.5, 0))],
    "ops_solarize": [("image", "RGB", lambda x: m.ops_solarize(x, 128))],
    "chops_add": [("image1", "RGB", lambda x: m.chops_add(x, source(), 1.0, 0)),
                  ("image2", "RGB", lambda x: m.chops_add(source(), x, 1.0, 0))],
    "chops_subtract": [("image1", "RGB", lambda x: m.chops_subtract(x, source(), 1.0, 0)),
                       ("image2", "RGB", lambda x: m.chops_subtract(source(), x, 1.0, 0))],
    "chops_constant": [("image", "L", lambda x: m.chops_constant(x, 3))],
    "chops_duplicate": [("image", "RGB", lambda x: m.chops_duplicate(x))],
    "chops_invert": [("image", "RGB", lambda x: m.chops_invert(x))],
    "chops_offset": [("image", "RGB", lambda x: m.chops_offset(x, 1, 2))],
    **{name: [("image1", "RGB", lambda x, f=name: getattr(m, f)(x, source())),
              ("image2", "RGB", lambda x, f=name: getattr(m, f)(source(), x))]
       for name in ["chops_add_modulo", "chops_darker", "chops_difference", "chops_hard_light",
                    "chops_lighter", "chops_multiply", "chops_overlay", "chops_screen",
                    "chops_soft_light", "chops_subtract_modulo"]},
    **{name: [("image1", "1", lambda x, f=name: getattr(m, f)(x, source("1"))),
              ("image2", "1", lambda x, f=name: getattr(m, f)(source("1"), x))]
       for name in ["chops_logical_and", "chops_logical_or", "chops_logical_xor"]},
    "GpuBatchExecutor.submit": [("image", "RGB", executor_submit)],
    "Iterator": [("im", "RGB", lambda x: list(m.Iterator(x)))],
    "ImageDraw": [("im", "RGB", lambda x: m.ImageDraw(x, None))],
    "ImageDraw.image": [("im", "RGB", *drawing(lambda d: d.image))],
    "ImageDraw.bitmap": [("im", "RGB", *drawing(lambda d: d.bitmap((1, 1), source("L", (3, 2)), (1, 2, 3)))),
                         ("bitmap", "L", lambda x: m.ImageDraw(source(), None).bitmap((1, 1), x, (1, 2, 3)))],
    "ImageDraw.text": [("im", "RGB", *drawing(lambda d: d.text((1, 1), "Hg", (1, 2, 3)))),
                       ("im with no text", "RGB", *drawing(lambda d: d.text((1, 1), "", (1, 2, 3))))],
    "ImageDraw.multiline_text": [("im", "RGB", *drawing(lambda d: d.multiline_text((1, 1), "x\nQ", (1, 2, 3)))),
                                 ("im with no text", "RGB",
                                  *drawing(lambda d: d.multiline_text((1, 1), "", (1, 2, 3))))],
    "ImageDraw.multiline_textbbox": [("im", "RGB", *drawing(lambda d: d.multiline_textbbox((1, 1), "x\nQ")))],
    "ImageDraw.textbbox": [("im", "RGB", *drawing(lambda d: d.textbbox((1, 1), "Hg")))],
    "ImageDraw.textlength": [("im", "RGB", *drawing(lambda d: d.textlength("Hg")))],
    "ImageDraw.line": [("im", "RGB", *drawing(lambda d: d.line(LINE, (1, 2, 3)))),
                       ("im in RGBA", "RGB", *drawing(lambda d: d.line(LINE, (1, 2, 3, 4)), "RGBA"))],
    "ImageDraw.arc": [("im", "RGB", *drawing(lambda d: d.arc(SQUARE, 0, 90, (1, 2, 3))))],
    "ImageDraw.chord": [("im", "RGB", *drawing(lambda d: d.chord(SQUARE, 0, 90, (1, 2, 3))))],
    "ImageDraw.pieslice": [("im", "RGB", *drawing(lambda d: d.pieslice(SQUARE, 0, 90, (1, 2, 3))))],
    "ImageDraw.circle": [("im", "RGB", *drawing(lambda d: d.circle((3, 3), 2, (1, 2, 3))))],
    "ImageDraw.ellipse": [("im", "RGB", *drawing(lambda d: d.ellipse(SQUARE, (1, 2, 3), None, 1)))],
    "ImageDraw.rectangle": [("im", "RGB", *drawing(lambda d: d.rectangle(SQUARE, (1, 2, 3), None, 1)))],
    "ImageDraw.rounded_rectangle": [("im", "RGB", *drawing(lambda d: d.rounded_rectangle(SQUARE, 1, (1, 2, 3))))],
    "ImageDraw.polygon": [("im", "RGB", *drawing(lambda d: d.polygon(LINE + [(0, 5)], (1, 2, 3), None, 1)))],
    "ImageDraw.regular_polygon": [("im", "RGB", *drawing(lambda d: d.regular_polygon((3, 3, 2), 5, 0, (1, 2, 3), None, 1)))],
    "ImageDraw.point": [("im", "RGB", *drawing(lambda d: d.point(LINE, (1, 2, 3))))],
    "ImageDraw.shape": [("im", "RGB", *drawing(lambda d: d.shape([0, 0, 5, 0, 5, 5], (1, 2, 3), None)))],
}

IMAGE_PARAMS = {"image", "image1", "image2", "im", "mask", "bands"}


def params(obj):
    sig = getattr(obj, "__text_signature__", None) or "()"
    return [p.split("=")[0].strip().lstrip("*$") for p in sig.strip("()").split(",") if p.strip()]


def surface():
    """Every public function, method and property that takes an image, as
    the README names it: its receiver when it is an image's or a drawing's,
    or a parameter that names an image."""
    names = set()
    for n in dir(m):
        o = getattr(m, n)
        if n.startswith("_") or not callable(o):
            continue
        if not isinstance(o, type):
            if IMAGE_PARAMS & set(params(o)):
                names.add(n)
            continue
        if IMAGE_PARAMS & set(params(o)):
            names.add(n)
        for k, v in vars(o).items():
            own = isinstance(v, types.GetSetDescriptorType) or params(getattr(o, k))[:1] == ["self"]
            if not k.startswith("_") and ((o in (m.Image, m.ImageDraw) and own)
                                          or IMAGE_PARAMS & set(params(getattr(o, k)))):
                names.add(k if o is m.Image else "%s.%s" % (n, k))
    return names


@pytest.fixture(scope="module")
def table():
    """{(call, argument, kind): (whether it drew at the call, its refusal)}."""
    out = {}
    for name, recipes in RECIPES.items():
        for arg, base, call, *prepare in recipes:
            make = base if callable(base) else lambda mode=base: spread(mode)
            for kind, shape in KINDS.items():
                out[name, arg, kind] = drawn_at(lambda: shape(make), call, *prepare)
    return out


def generated(table):
    """The calls that compute an image given with its size and mode told,
    and those that compute it only where its size, or its mode, is not told."""
    told = {n for (n, a, k), (drew, _) in table.items() if k == "size and mode told" and drew}
    asks = [{n for (n, a, k), (drew, _) in table.items()
             if k == what + " not told" and drew and not table[n, a, "size and mode told"][0]}
            for what in ("size", "mode")]
    return [told] + asks


README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
LISTS = ["result is read:", "These calls ask a size:", "These calls ask a mode"]


def readme_lists():
    """The calls each of the README's three lists names, in the order of LISTS."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Sizes and random images"):]
    section = section[:section.index("\n## ", 3)]
    out = []
    for lead in LISTS:
        lines = section[section.index(lead):].splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("- "))
        end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
        names = re.findall(r"`([A-Za-z_][\w.]*)`", " ".join(lines[start:end]))
        out.append(set(names) - IMAGE_PARAMS)
    return out


# Submitting admits no random step, so no random image reaches it.
TAKES_NO_RANDOM_IMAGE = {"GpuBatchExecutor.submit"}


def test_every_call_that_takes_an_image_is_in_the_table():
    assert set(RECIPES) == surface()


def test_every_row_of_the_table_runs(table):
    refused = {k: repr(r) for k, (_, r) in table.items()
               if r is not None and k[0] not in TAKES_NO_RANDOM_IMAGE}
    assert refused == {}


def test_the_readme_lists_the_calls_the_table_finds(table):
    assert readme_lists() == generated(table)
