"""An image opened from a file and not yet decoded goes through every chain
as the same file loaded first does: same mode, size, bytes and palette, on
every back-end set. The file loaded first is the oracle."""
import io
import struct

import pytest

import _core_parallel as m
import pngmake

W, H = 5, 4
N = W * H
SETS = [(), ("simd",), ("gpu",), ("gpu", "simd")]


@pytest.fixture(params=SETS, ids=lambda s: "+".join(s) or "cpu")
def backend_set(request):
    saved = m.active_backends()
    for name in ("gpu", "simd"):
        (m.enable_backend if name in request.param else m.disable_backend)(name)
    yield request.param
    for name in ("cpu", "gpu", "simd"):
        (m.enable_backend if name in saved else m.disable_backend)(name)


def saved(im, fmt):
    out = io.BytesIO()
    im.save(out, fmt)
    return out.getvalue()


def palette_image(mode="P"):
    im = m.Image.frombytes("P", (W, H), bytes((i * 7) % 5 for i in range(N)))
    im.putpalette(bytes([10, 20, 30, 0, 255, 0, 200, 100, 50, 1, 2, 3, 90, 80, 70]), "RGB")
    return im


def colour(mode):
    bands = len(m.Image.new(mode, (1, 1)).getbands())
    return m.Image.frombytes(mode, (W, H), bytes((i * 41 + 7) % 256 for i in range(bands * N)))


def made_files():
    """(name, bytes): every mode a file can hold, written by the module
    where it writes the mode, else by the test's own PNG writer."""
    i32 = struct.pack("<%di" % N, *[(i * 9973) % 140000 - 300 for i in range(N)])
    f32 = struct.pack("<%df" % N, *[i * 13.25 - 20 for i in range(N)])
    i16 = struct.pack("<%dH" % N, *[(i * 4099) % 65536 for i in range(N)])
    bits = [bytes([0b10110000]), bytes([0b01001000]), bytes([0b11111000]), bytes([0])]
    return [
        ("I TIFF", saved(m.Image.frombytes("I", (W, H), i32), "TIFF")),
        ("F TIFF", saved(m.Image.frombytes("F", (W, H), f32), "TIFF")),
        ("I;16 PNG", saved(m.Image.frombytes("I;16", (W, H), i16), "PNG")),
        ("I;16 TIFF", saved(m.Image.frombytes("I;16", (W, H), i16), "TIFF")),
        ("CMYK TIFF", saved(colour("CMYK"), "TIFF")),
        ("CMYK JPEG", saved(colour("CMYK"), "JPEG")),
        ("P PNG", saved(palette_image(), "PNG")),
        ("P GIF", saved(palette_image(), "GIF")),
        ("P BMP", saved(palette_image(), "BMP")),
        ("P PNG with alpha", pngmake.png(3, 2, 3, [bytes([0, 1, 2]), bytes([2, 1, 0])],
                                         palette=[9, 8, 7, 0, 255, 0, 50, 60, 70], trns=[0, 128])),
        ("LA PNG", saved(colour("LA"), "PNG")),
        ("La TIFF", saved(colour("La"), "TIFF")),
        ("RGBA PNG", saved(colour("RGBA"), "PNG")),
        ("RGBa TIFF", saved(colour("RGBa"), "TIFF")),
        ("L BMP", saved(colour("L"), "BMP")),
        ("1 PNG", pngmake.png(W, H, 0, bits, bit_depth=1)),
    ]


FILES = made_files()


def opened(data):
    return m.Image.open(io.BytesIO(data))


def loaded(data):
    im = opened(data)
    im.load()
    return im


def mask(im):
    return m.Image.frombytes("L", im.size, bytes((i * 61) % 256 for i in range(im.size[0] * im.size[1])))


def other(im):
    """An image in memory of the same mode and size."""
    if im.mode == "P":
        return palette_image().resize(im.size, 0)
    return m.Image.new(im.mode, im.size, 3)


STEPS = {
    # geometry
    "resize nearest": lambda im: im.resize((7, 3), 0),
    "resize bilinear": lambda im: im.resize((6, 5), 2),
    "resize lanczos": lambda im: im.resize((3, 7), 1),
    "reduce": lambda im: im.reduce(2, None),
    "rotate 30": lambda im: im.rotate(30, 0, False),
    "rotate 30 bicubic expand": lambda im: im.rotate(30, 3, True),
    "rotate 30 fill": lambda im: im.rotate(30, 0, False, fillcolor=1),
    "rotate 90": lambda im: im.rotate(90, 0, True),
    "transpose": lambda im: im.transpose(2),
    "transverse": lambda im: im.transpose(6),
    "flip": lambda im: m.ops_flip(im),
    "mirror": lambda im: m.ops_mirror(im),
    "scale": lambda im: m.ops_scale(im, 1.5, 0),
    "scale bilinear": lambda im: m.ops_scale(im, 2, 2),
    "pad": lambda im: m.ops_pad(im, (8, 8), None, None, (0.5, 0.5)),
    "expand": lambda im: m.ops_expand(im, 1, 0),
    "crop border": lambda im: m.ops_crop_border(im, 1),
    "crop": lambda im: im.crop((1, 1, 3, 3)),
    "crop past edges": lambda im: im.crop((-2, -1, 8, 6)),
    "contain": lambda im: m.ops_contain(im, (7, 7), None),
    "cover": lambda im: m.ops_cover(im, (7, 7), None),
    "fit": lambda im: m.ops_fit(im, (3, 6), None, 0.0, (0.5, 0.5)),
    # filters
    "box blur": lambda im: im.box_blur(1),
    "gaussian blur": lambda im: im.gaussian_blur(1),
    "smooth": lambda im: im.filter_name("SMOOTH"),
    "median": lambda im: im.median_filter(3),
    "mode filter": lambda im: im.mode_filter(3),
    "kernel": lambda im: im.kernel_filter([1, 2, 1, 0, 1, 0, -1, 0, 1], None, 0, (3, 3)),
    # transforms
    "affine": lambda im: im.transform((4, 3), 0, (1, 0.2, 0, 0, 1, 0), 0),
    "affine fill": lambda im: im.transform((2, 1), 0, (1, 0, 0, 0, 1, 0), 0, 1, None),
    "extent": lambda im: im.transform((6, 6), 1, (-1, -1, 4, 3), 2),
    "perspective": lambda im: im.transform((4, 4), 2, (1.1, 0.1, -1, 0.05, 0.9, -1, 0.002, 0.001), 0),
    "quad": lambda im: im.transform((4, 4), 3, (0, 0, 0, 4, 5, 4, 5, 0), 0),
    # composites
    "composite over": lambda im: m.image_composite(other(im), im, mask(im)),
    "composite under": lambda im: m.image_composite(im, other(im), mask(im)),
    "blend": lambda im: m.image_blend(im, other(im), 0.5),
}
# What a first step is followed by in the two-step chains.
THEN = ["crop past edges", "affine", "composite over", "resize bilinear", "rotate 30 fill"]


def outcome(build):
    try:
        im = build()
        data = im.tobytes_unpacked()
        palette = im.getpalette_with_input("RGBA")
        result = [im.mode, im.size, data, palette]
        im = im.copy()
        im.load()  # the label and the bytes held once computed
        return result + [im.mode, im.tobytes_unpacked()]
    except Exception as e:  # noqa: BLE001 - the oracle raises the same
        return ["error", type(e).__name__, str(e)]


def chain_of(names):
    def run(im):
        for name in names:
            im = STEPS[name](im)
        return im
    return run


CHAINS = [(s,) for s in STEPS] + [(s, t) for s in STEPS for t in THEN]


@pytest.mark.parametrize("name,data", FILES, ids=[n for n, _ in FILES])
def test_chains_over_an_opened_file_give_the_loaded_files_result(backend_set, name, data):
    # One test per file and back-end set: 216 chains each.
    assert opened(data).mode == loaded(data).mode
    wrong = []
    for names in CHAINS:
        run = chain_of(names)
        got, want = outcome(lambda: run(opened(data))), outcome(lambda: run(loaded(data)))
        if got != want:
            wrong.append((names, got[:2] + got[4:5], want[:2] + want[4:5]))
    assert wrong == []


def i_tiff():
    return saved(m.Image.frombytes("I", (2, 1), struct.pack("<2i", 300, 70000)), "TIFF")


def cmyk(fmt):
    return saved(m.Image.new("CMYK", (2, 1), (70, 123, 176, 229)), fmt)


def gif():
    # Four greys: the file's palette holds four entries.
    return saved(m.Image.frombytes("L", (W, H), bytes(85 * (i % 4) for i in range(N))), "GIF")


def png_p():
    return saved(palette_image(), "PNG")


def mode(im):
    return im.mode


def first_pixel(im):
    return im.getpixel_formatted((0, 0))


# (name, file, chain, read, expected): the chain over the opened file gives
# the loaded file's result, and `read` of it gives `expected`.
CASES = [
    ("I scale", i_tiff, lambda im: m.ops_scale(im, 1.5, 0), first_pixel, 300),
    ("I scale crop past edges", i_tiff, lambda im: m.ops_scale(im, 1.5, 0).crop((0, 0, 4, 1)),
     lambda im: (im.mode, im.tobytes_unpacked()), ("I", struct.pack("<4i", 300, 70000, 70000, 0))),
    ("I resize crop", i_tiff, lambda im: im.resize((6, 5), 2).crop((1, 1, 3, 3)), mode, "I"),
    ("I transform", i_tiff, lambda im: im.transform((2, 1), 0, (1, 0, 0, 0, 1, 0), 0, 1, None),
     mode, "I"),
    ("CMYK TIFF scale crop past edges", lambda: cmyk("TIFF"),
     lambda im: m.ops_scale(im, 1.5, 0).crop((-1, -1, 4, 2)),
     lambda im: (im.mode, im.getpixel_formatted((1, 1))), ("CMYK", (70, 123, 176, 229))),
    ("CMYK JPEG scale crop past edges", lambda: cmyk("JPEG"),
     lambda im: m.ops_scale(im, 1.5, 0).crop((-1, -1, 4, 2)), mode, "CMYK"),
    ("P composite", png_p, lambda im: m.image_composite(palette_image(), im, mask(im)), mode, "P"),
    ("P contain", png_p, lambda im: m.ops_contain(im, (7, 7), None), mode, "P"),
    ("P fit", png_p, lambda im: m.ops_fit(im, (3, 6), None, 0.0, (0.5, 0.5)), mode, "P"),
    ("P quad", png_p, lambda im: im.transform((4, 4), 3, (0, 0, 0, 4, 5, 4, 5, 0), 0), mode, "P"),
    ("P perspective", png_p, lambda im: im.transform((4, 4), 2, (1, 0, 0, 0, 1, 0, 0.01, 0), 0),
     mode, "P"),
    # The fill is an index: entry 1 of the palette is green.
    ("P rotate fill", png_p, lambda im: im.rotate(30, 0, False, fillcolor=1),
     lambda im: (im.mode, im.convert("RGB").getpixel_formatted((0, 0))), ("P", (0, 255, 0))),
    ("GIF crop past edges", gif, lambda im: im.crop((-2, -1, 8, 6)),
     lambda im: len(im.getpalette_with_input()), 768),
]


@pytest.mark.parametrize("name,make,chain,read,expected", CASES, ids=[c[0] for c in CASES])
def test_the_reported_cases(backend_set, name, make, chain, read, expected):
    data = make()
    got, want = chain(opened(data)), chain(loaded(data))
    assert outcome(lambda: got) == outcome(lambda: want)
    assert read(got) == expected
