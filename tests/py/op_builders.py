"""Builders of an image whose pipeline ends with one operation of each kind,
keyed by the operation's key, over random images of SIZE (small unless a
caller sets it first) and, when a caller sets MODE, of that mode in place of
whatever mode a builder asks for; the operations that take a single image
also as functions of any source."""
import numpy as np

import _core_parallel as m

Image = m.Image
SIZE = (9, 7)
MODE = None


class Wrap:
    """What the Python layer passes for an image argument."""
    def __init__(self, inner):
        self._inner_image = inner


def rgb(seed=0, size=None, mode="RGB"):
    size = size or SIZE
    mode = MODE or mode
    rng = np.random.default_rng(seed)
    pixels = size[0] * size[1]
    # Wide modes get values in their everyday range, not arbitrary bit patterns.
    if mode == "F":
        data = rng.uniform(-20, 300, pixels).astype("<f4")
    elif mode == "I":
        data = rng.integers(-300, 70000, pixels).astype("<i4")
    else:
        depth = len(Image.new(mode, (1, 1)).tobytes_unpacked())
        data = rng.integers(0, 256, pixels * depth, np.uint8)
    return Image.frombytes(mode, size, data.tobytes())


class Ink:
    """A colour to draw or fill with: its RGB values, or with MODE set as many
    of them as that mode has bands (one band as a number), which every mode
    takes."""
    def __init__(self, *values):
        self.values = values

    def get(self):
        if MODE is None:
            return self.values
        bands = len(Image.new(MODE, (1, 1)).getbands())
        return self.values[0] if bands == 1 else tuple(self.values[i % 3] for i in range(bands))


RED, GREEN = Ink(255, 0, 0), Ink(0, 255, 0)


def changed(f):
    """An in-place operation as a function of its source: it changes a chain
    over the source, which in-place operations extend."""
    def g(im):
        im = im.transpose(0)
        f(im)
        return im
    return g


def inplace(f):
    return lambda: changed(f)(rgb())


def draw(method, *args, base=lambda: rgb().transpose(0)):
    def g():
        d = m.ImageDraw(base())
        getattr(d, method)(*(a.get() if isinstance(a, Ink) else a for a in args))
        return d.image
    return g


# Each shape's method and arguments.
DRAWS = {
    "DrawLine": ("line", [(0, 0), (8, 6)], RED, 2),
    "DrawRectangle": ("rectangle", [1, 1, 6, 5], RED, GREEN, 1),
    "DrawRoundedRect": ("rounded_rectangle", [1, 1, 7, 6], 2, RED, GREEN, 1),
    "DrawEllipse": ("ellipse", [1, 1, 7, 6], RED, GREEN, 1),
    "DrawCircle": ("circle", (4, 3), 3, RED, GREEN, 1),
    "DrawPolygon": ("polygon", [(0, 0), (8, 2), (3, 6)], RED, GREEN, 1),
    "DrawArc": ("arc", [0, 0, 8, 6], 10, 200, RED, 1),
    "DrawChord": ("chord", [0, 0, 8, 6], 10, 200, RED, GREEN, 1),
    "DrawPieslice": ("pieslice", [0, 0, 8, 6], 10, 200, RED, GREEN, 1),
    "DrawPoint": ("point", [(1, 1), (3, 4)], RED),
}


def put_alpha(alpha):
    def g(im):
        im.putalpha_input(alpha)
        return im
    return g


# One operation of each kind that takes a single image, as a function of
# that image, with arguments every mode takes (a fill or a colour as one
# number).
ON_IMAGE = {
    "Resize": lambda im: im.resize((5, 4), 2),
    "Crop": lambda im: im.crop((1, 1, 6, 5)),
    "Rotate": lambda im: im.rotate(30, 2, expand=True, fillcolor=7),
    "Transpose": lambda im: im.transpose(5),
    "Thumbnail": changed(lambda im: im.thumbnail((5, 5))),
    "Reduce": lambda im: im.reduce(2, None),
    "Convert": lambda im: im.convert("YCbCr"),
    "ConvertLab": lambda im: im.convert("LAB"),
    "RemapPalette": lambda im: im.convert("P").remap_palette([2, 0, 1]),
    "Filter3x3": lambda im: im.filter_name("SHARPEN"),
    "Filter5x5": lambda im: im.filter_name("BLUR"),
    "GaussianBlur": lambda im: im.gaussian_blur(1.5),
    "BoxBlur": lambda im: im.box_blur(1),
    "MedianFilter": lambda im: im.median_filter(3),
    "MaxFilter": lambda im: im.max_filter(3),
    "MinFilter": lambda im: im.min_filter(3),
    "RankFilter": lambda im: im.rank_filter(3, 2),
    "Autocontrast": lambda im: m.ops_autocontrast(im, 2, None),
    "Equalize": lambda im: m.ops_equalize(im, None),
    "Invert": lambda im: m.ops_invert(im),
    "Flip": lambda im: m.ops_flip(im),
    "Mirror": lambda im: m.ops_mirror(im),
    "Posterize": lambda im: m.ops_posterize(im, 3),
    "Solarize": lambda im: m.ops_solarize(im, 100),
    "Grayscale": lambda im: m.ops_grayscale(im),
    "Colorize": lambda im: m.ops_colorize(im, (10, 20, 30), (250, 200, 100), None, 0, 255, 127),
    "Contain": lambda im: m.ops_contain(im, (5, 5), None),
    "Cover": lambda im: m.ops_cover(im, (5, 5), None),
    "Fit": lambda im: m.ops_fit(im, (5, 5), None, 0, (0.5, 0.5)),
    "Pad": lambda im: m.ops_pad(im, (12, 12), None, 9, (0.5, 0.5)),
    "Scale": lambda im: m.ops_scale(im, 0.6, None),
    "Expand": lambda im: m.ops_expand(im, 2, 9),
    "CropBorder": lambda im: m.ops_crop_border(im, 1),
    "Constant": lambda im: m.chops_constant(im, 77),
    "Offset": lambda im: m.chops_offset(im, 3, 2),
    "Duplicate": lambda im: m.chops_duplicate(im),
    "InvertChops": lambda im: m.chops_invert(im),
    "Brightness": lambda im: im.enhance_brightness(1.3),
    "Contrast": lambda im: im.enhance_contrast(0.5),
    "ColorSaturation": lambda im: im.enhance_color(1.7),
    "Sharpness": lambda im: im.enhance_sharpness(2.0),
    "EffectSpread": lambda im: im.effect_spread(3),
    "Eval": lambda im: im.point(lambda v: 255 - v),
    "Transform": lambda im: im.transform((8, 8), 2, (1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002)),
    "PutPixel": changed(lambda im: im.putpixel_mode((1, 2), 9)),
    "PutData": changed(lambda im: im.putdata_formatted([i * 0x10203 for i in range(im.width * im.height)])),
    "Color3DLut": lambda im: im.color3dlut((2, 2, 2), [0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 0,
                                                        0, 0, 255, 255, 0, 255, 0, 255, 255, 255, 255, 255],
                                            3, None),
    "PutAlpha": put_alpha(77),
    "PutAlphaData": lambda im: put_alpha(Wrap(Image.new("L", im.size, 9)))(im),
    "ExtractBand": lambda im: im.getchannel(0),
}


def on(key, **source):
    """The operation of ON_IMAGE over a random source."""
    return lambda: ON_IMAGE[key](rgb(**source))


BUILDERS = {
    **{key: on(key) for key in ON_IMAGE},
    # Colours of as many bands as the mode has, and a band an RGB image has
    # but a grey one not.
    "Rotate": lambda: rgb().rotate(30, 2, expand=True, fillcolor=Ink(1, 2, 3).get()),
    "Colorize": on("Colorize", mode="L"),
    "Pad": lambda: m.ops_pad(rgb(), (12, 12), None, Ink(9, 8, 7).get(), (0.5, 0.5)),
    "PutPixel": inplace(lambda im: im.putpixel_mode((1, 2), Ink(9, 8, 7).get())),
    "PutAlphaData": lambda: (lambda im: (im.putalpha_input(Wrap(rgb(1, mode="L"))), im)[1])(rgb()),
    "ExtractBand": lambda: rgb().getchannel(1),
    "Add": lambda: m.chops_add(rgb(), rgb(1), 1.5, 3),
    "Subtract": lambda: m.chops_subtract(rgb(), rgb(1), 1.5, 3),
    "Multiply": lambda: m.chops_multiply(rgb(), rgb(1)),
    "Screen": lambda: m.chops_screen(rgb(), rgb(1)),
    "Darker": lambda: m.chops_darker(rgb(), rgb(1)),
    "Lighter": lambda: m.chops_lighter(rgb(), rgb(1)),
    "Difference": lambda: m.chops_difference(rgb(), rgb(1)),
    "Overlay": lambda: m.chops_overlay(rgb(), rgb(1)),
    "HardLight": lambda: m.chops_hard_light(rgb(), rgb(1)),
    "SoftLight": lambda: m.chops_soft_light(rgb(), rgb(1)),
    "AddModulo": lambda: m.chops_add_modulo(rgb(), rgb(1)),
    "SubtractModulo": lambda: m.chops_subtract_modulo(rgb(), rgb(1)),
    "LogicalAnd": lambda: m.chops_logical_and(rgb(mode="L").convert("1"), rgb(1, mode="L").convert("1")),
    "LogicalOr": lambda: m.chops_logical_or(rgb(mode="L").convert("1"), rgb(1, mode="L").convert("1")),
    "LogicalXor": lambda: m.chops_logical_xor(rgb(mode="L").convert("1"), rgb(1, mode="L").convert("1")),
    "Paste": inplace(lambda im: im.paste(Wrap(rgb(1, (4, 3))), (2, 2))),
    "AlphaComposite": lambda: m.image_alpha_composite(rgb(mode="RGBA"), rgb(1, mode="RGBA")),
    "Merge": lambda: m.image_merge("RGB", [Wrap(rgb(i, mode="L")) for i in range(3)]),
    "BlendModule": lambda: m.image_blend(rgb(), rgb(1), 0.3),
    "CompositeModule": lambda: m.image_composite(rgb(), rgb(1), rgb(2, mode="L")),
    "EffectNoise": lambda: Image.effect_noise_from_size(SIZE, 20.0),
    **{key: draw(*args) for key, args in DRAWS.items()},
}

# Builders of the variants that share their key with another: a boxed
# resize, a separable box blur and a masked equalize.
SECOND_VARIANTS = {
    "Resize": lambda: rgb().resize((5, 4), 2, (0.5, 1.0, 8.0, 6.5)),
    "BoxBlur": lambda: rgb().box_blur((2, 3)),
    "Equalize": lambda: m._tone_op(rgb(), "equalize", 0, rgb(3, mode="L")),
}


def gpu_table_cases():
    """(key, has a road, builder) for each row of the GPU's operation table in
    its order, the builder None where there is none: a kind's second row
    takes its second variant, and shapes are drawn on a loaded image (a shape
    after another operation stays on the host)."""
    builders = {**BUILDERS, **{key: draw(*args, base=rgb) for key, args in DRAWS.items()}}
    cases = []
    for key, road in m._gpu_operation_kinds():
        second = any(k == key for k, _, _ in cases)
        cases.append((key, road, SECOND_VARIANTS.get(key) if second else builders.get(key)))
    return cases
