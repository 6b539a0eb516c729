"""A drawing's image answers every later step as the same pixels and palette
made without drawing: every drawing method on every mode, palette images
with and without a palette among them, then the everyday steps, chained
onto the drawing or after loading it, with the CPU alone and with SIMD."""
import io

import numpy as np
import pytest

import _core_parallel as m

SIZE = (12, 9)
MASK = bytes([0, 255, 128, 255, 255, 0, 64, 255, 200, 255, 0, 30])


def mask(mode):
    """A grey mask; a "1" image takes whole coverage only, as the "1" image
    made without drawing holds 0 and 255 alone."""
    data = bytes(255 * (b > 127) for b in MASK) if mode == "1" else MASK
    return m.Image.frombytes("L", (4, 3), data)


PALETTE = bytes((i * 7 + 3) % 256 for i in range(768))
PALETTE_ALPHA = bytes(v for i in range(256) for v in ((i * 5) % 256, i, 255 - i, (i * 3) % 256))


def samples(n):
    return bytes((i * 37 + 11) % 256 for i in range(n))


def one_bit(data):
    """A "1" image of unpacked 0/255 samples: frombytes takes them packed."""
    bits = np.frombuffer(data, np.uint8).reshape(SIZE[1], SIZE[0])
    assert set(np.unique(bits)) <= {0, 255}
    return m.Image.frombytes("1", SIZE, np.packbits(bits > 0, axis=1).tobytes())


def raw(mode, data, palette=None):
    im = one_bit(data) if mode == "1" else m.Image.frombytes(mode, SIZE, data)
    if palette:
        im.putpalette(*palette)
    return im


def png(im):
    out = io.BytesIO()
    im.save(out, "PNG")
    return m.Image.open(io.BytesIO(out.getvalue()))


def pending(im):
    """The same pixels as a chain not yet computed."""
    return im.transpose(0).transpose(0)


W, H = SIZE
# name: (mode, source, ink, the palette's raw mode or None)
SOURCES = {
    "1": ("1", lambda: one_bit(bytes(255 * (b > 127) for b in samples(W * H))), 255, None),
    "L": ("L", lambda: raw("L", samples(W * H)), 200, None),
    "LA": ("LA", lambda: raw("LA", samples(2 * W * H)), (200, 255), None),
    "RGB": ("RGB", lambda: raw("RGB", samples(3 * W * H)), (200, 10, 30), None),
    "RGBA": ("RGBA", lambda: raw("RGBA", samples(4 * W * H)), (200, 10, 30, 255), None),
    "I": ("I", lambda: m.Image.new("I", SIZE, 70000), 1000, None),
    "F": ("F", lambda: m.Image.new("F", SIZE, -2.5), 1000, None),
    "I;16": ("I;16", lambda: raw("I;16", samples(2 * W * H)), 1000, None),
    "P": ("P", lambda: raw("P", samples(W * H)), 200, None),
    "P new": ("P", lambda: m.Image.new("P", SIZE, 7), 200, None),
    "P pending": ("P", lambda: pending(raw("P", samples(W * H))), 200, None),
    "P palette": ("P", lambda: raw("P", samples(W * H), (PALETTE, "RGB")), 200, "RGB"),
    "P palette alpha": ("P", lambda: raw("P", samples(W * H), (PALETTE_ALPHA, "RGBA")), 200, "RGBA"),
    "P palette pending": ("P", lambda: pending(raw("P", samples(W * H), (PALETTE, "RGB"))), 200, "RGB"),
    "P file": ("P", lambda: png(raw("P", samples(W * H), (PALETTE, "RGB"))), 200, "RGB"),
    "PA": ("PA", lambda: raw("PA", samples(2 * W * H)), (200, 255), None),
    "PA palette": ("PA", lambda: raw("PA", samples(2 * W * H), (PALETTE, "RGB")), (200, 255), "RGB"),
}

# Every method of ImageDraw that draws.
METHODS = {
    "rectangle": lambda d, c: d.rectangle((1, 1, 8, 6), c, c, 1),
    "ellipse": lambda d, c: d.ellipse((0, 0, 9, 7), c, None, 1),
    "rounded_rectangle": lambda d, c: d.rounded_rectangle((0, 0, 10, 7), 3, c, None, 1),
    "circle": lambda d, c: d.circle((5, 4), 3, c, None, 1),
    "arc": lambda d, c: d.arc((0, 0, 10, 8), 10, 250, c, 2),
    "chord": lambda d, c: d.chord((0, 0, 10, 8), 10, 250, c, None, 1),
    "pieslice": lambda d, c: d.pieslice((0, 0, 10, 8), 10, 250, c, None, 1),
    "point": lambda d, c: d.point([(1, 1), (4, 2), (11, 8)], c),
    "line": lambda d, c: d.line([(0, 0), (11, 8), (2, 7)], c, 1),
    "polygon": lambda d, c: d.polygon([(0, 0), (11, 1), (4, 8)], c, None, 1),
    "regular_polygon": lambda d, c: d.regular_polygon((6, 4, 4), 5, 0, c, None, 1),
    "shape": lambda d, c: d.shape([(0, 0), (11, 1), (4, 8)], c, None),
    "bitmap": lambda d, c: d.bitmap((2, 1), mask(d.image.mode), c),
    "text": lambda d, c: d.text((1, 0), "x", c),
    "multiline_text": lambda d, c: d.multiline_text((1, -3), "x\nx", c),
}


def test_every_drawing_method_is_in_the_table():
    measures = {"textbbox", "multiline_textbbox", "textlength"}
    public = {n for n in dir(m.ImageDraw) if not n.startswith("_") and n != "image"}
    assert public - measures == set(METHODS)


STEPS = {
    "load": lambda im: im,
    "resize": lambda im: im.resize((5, 4), 2),
    "crop": lambda im: im.crop((1, 2, 9, 7)),
    "transpose": lambda im: im.transpose(2),
    "rotate": lambda im: im.rotate(30, 0, True),
    "equalize": lambda im: m.ops_equalize(im, None),
    "convert": lambda im: im.convert("RGBA"),
    "png": png,
}


def answer(im, step):
    """Mode, size, bytes and palette of the step's result as it comes, then
    again once loaded; or the error's type and message."""
    try:
        out = step(im)
        seen = [out.mode, out.size, bytes(out.tobytes_unpacked()), out.getpalette_with_input("RGBA")]
        out.load()
        return seen + [out.mode, bytes(out.tobytes_unpacked()), out.getpalette_with_input("RGBA")]
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return [type(e).__name__, str(e)]


def drawn(source, method, ink):
    d = m.ImageDraw(SOURCES[source][1]())
    METHODS[method](d, ink)
    return d.image


@pytest.mark.parametrize("simd", [False, True], ids=["cpu", "simd"])
@pytest.mark.parametrize("method", list(METHODS))
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_drawing_answers_as_its_pixels_made_without_drawing(backends, simd, source, method):
    backends(simd)
    mode, make, ink, rawmode = SOURCES[source]
    first = drawn(source, method, ink)
    data = bytes(first.tobytes_unpacked())
    assert first.mode == mode and data != bytes(make().tobytes_unpacked()), "nothing drawn"
    palette = rawmode and (bytes(first.getpalette_with_input(rawmode)), rawmode)
    # A palette image without a palette keeps having none.
    assert (first.getpalette_with_input("RGB") == []) == (mode in ("P", "PA") and not rawmode)
    differ = []
    for name, step in STEPS.items():
        want = answer(raw(mode, data, palette), step)
        lazy = answer(drawn(source, method, ink), step)
        im = drawn(source, method, ink)
        im.load()
        loaded = answer(im, step)
        for how, got in (("chained", lazy), ("loaded", loaded)):
            if got != want:
                differ.append((name, how, got[:2] + [len(x) if isinstance(x, (bytes, list)) else x
                                                     for x in got[2:]]))
    assert differ == []
