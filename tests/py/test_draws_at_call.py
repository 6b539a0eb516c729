"""Which calls compute the image they are given when they are called, so
that a pending random image it holds draws at that call: the list the
README gives under "Sizes and random images", pinned call by call and for
every pair of modes `convert` takes. The oracle is the generator itself:
after the call it stands either where it stood before (nothing drew) or
where loading the same random image, made the same way, leaves it."""
import io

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


def source(mode, size=(9, 7), k=41):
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


def drawn_at(make, call):
    """Whether the call drew the random image; the generator stands where
    nothing drew or where loading the random image leaves it, nowhere else."""
    m._set_effect_rng_state(1)
    make().load()
    loaded = m._set_effect_rng_state(1)
    r = make()
    assert m._set_effect_rng_state(1) == 1  # making it draws nothing
    try:
        call(r)
        refused = None
    except (ValueError, TypeError) as e:
        refused = e
    after = m._set_effect_rng_state(1)
    assert after in (1, loaded)
    return after == loaded, refused


@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_draws_a_pending_random_image_as_the_readme_lists(name):
    make, call, draws = CALLS[name]
    got, refused = drawn_at(make, call)
    assert refused is None
    assert got == draws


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
