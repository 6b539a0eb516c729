"""Pad and expand keep the source's mode and samples in every mode, with the
fill given in that mode; numpy builds the expected canvases."""
import io
import json
import os
import struct

import numpy as np
import pytest

import _core_parallel as m
from pngmake import png
from test_gpu_device import run_child

Image = m.Image

# Mode, numpy sample type of its unpacked bytes, band count.
MODES = [("I;16", "<u2", 1), ("I;16L", "<u2", 1), ("I;16N", "=u2", 1), ("I;16B", ">u2", 1),
         ("I", "<i4", 1), ("F", "<f4", 1), ("L", "u1", 1), ("LA", "u1", 2), ("RGB", "u1", 3),
         ("RGBA", "u1", 4), ("CMYK", "u1", 4), ("P", "u1", 1), ("PA", "u1", 2)]

# Samples that no 8-bit detour keeps.
WIDE = {"I;16": [1000, 40000, 0, 65535, 7, 300], "I": [1000, -70000, 0, 65535, 7, 2 ** 31 - 1],
        "F": [1.5, -70000.25, 0.0, 65535.0, 7.0, 1e30]}


def source(mode, dtype, bands):
    base = "I;16" if mode.startswith("I;16") else mode
    if base in WIDE:
        a = np.array(WIDE[base], dtype).reshape(2, 3, 1)
    else:
        a = ((np.arange(6 * bands) * 37 + 5) % 256).astype(np.uint8).reshape(2, 3, bands)
    return Image.frombytes(mode, (3, 2), a.tobytes()), a


def pixels(im, dtype, bands):
    w, h = im.size
    return np.frombuffer(im.tobytes_unpacked(), dtype).reshape(h, w, bands)


def canvas(a, w, h, x0, y0, fill):
    out = np.empty((h, w, a.shape[2]), a.dtype)
    out[...] = fill
    out[y0:y0 + a.shape[0], x0:x0 + a.shape[1]] = a
    return out


# (int fill or None, the expected fill per sample width) per mode family.
def int_fill(mode, n):
    if mode.startswith("I;16"):
        return n & 0xFFFF
    if mode in ("I", "F"):
        return n
    g = min(max(n, 0), 255)
    return {"LA": (g, 0), "PA": (g, 0), "RGB": (g, 0, 0), "RGBA": (g, 0, 0, 0),
            "CMYK": (g, 0, 0, 0)}.get(mode, g)


@pytest.mark.parametrize("mode, dtype, bands", MODES, ids=[x[0] for x in MODES])
def test_pad_and_expand_keep_mode_and_samples(mode, dtype, bands):
    im, a = source(mode, dtype, bands)
    cases = [
        # Only padding: the picture at the centering's offset.
        (m.ops_pad(im, (3, 5), 0, 50000, (0.5, 0.5)), canvas(a, 3, 5, 0, 2, int_fill(mode, 50000))),
        (m.ops_pad(im, (7, 2), 3, 70000, (1.0, 0.0)), canvas(a, 7, 2, 4, 0, int_fill(mode, 70000))),
        (m.ops_pad(im, (4, 2), 2, -3, (0.3, 0.5)), canvas(a, 4, 2, 0, 0, int_fill(mode, -3))),
        # Twice the size by nearest sampling, then padding.
        (m.ops_pad(im, (6, 7), 0, 300, (0.5, 1.0)),
         canvas(a.repeat(2, 0).repeat(2, 1), 6, 7, 0, 3, int_fill(mode, 300))),
        (m.ops_expand(im, 2, 41000), canvas(a, 7, 6, 2, 2, int_fill(mode, 41000))),
        (m.ops_expand(im, 1, -2), canvas(a, 5, 4, 1, 1, int_fill(mode, -2))),
    ]
    for out, want in cases:
        assert out.mode == mode
        got = pixels(out, dtype, bands)
        assert got.shape == want.shape and got.tobytes() == want.tobytes(), (got, want)
        out.load()
        assert out.mode == mode


@pytest.mark.parametrize("mode, dtype, bands", MODES[:6], ids=[x[0] for x in MODES[:6]])
def test_pad_without_fill_pads_with_zero_samples(mode, dtype, bands):
    im, a = source(mode, dtype, bands)
    out = m.ops_pad(im, (3, 4), 0, None, (0.5, 0.5))
    assert pixels(out, dtype, bands).tobytes() == canvas(a, 3, 4, 0, 1, 0).tobytes()


def test_one_bit_pads_keep_the_fill_byte():
    im = Image.frombytes("L", (3, 2), bytes([0, 255, 0, 255, 255, 0])).convert("1")
    for out in (m.ops_pad(im, (3, 4), 0, 255, (0.5, 0.5)), m.ops_expand(im, 1, 255)):
        assert out.mode == "1"
    want = np.full((4, 3), 255, np.uint8)
    want[1:3] = [[0, 255, 0], [255, 255, 0]]
    got = m.ops_pad(im, (3, 4), 0, 255, (0.5, 0.5))
    assert [got.getpixel_formatted((x, y)) for y in range(4) for x in range(3)] == want.ravel().tolist()


def i16_png():
    rows = [struct.pack(">3H", 1000, 40000, 0), struct.pack(">3H", 65535, 7, 300)]
    return png(3, 2, 0, rows, 16)


@pytest.mark.parametrize("loaded", [True, False])
def test_sixteen_bit_file_pads_like_its_samples(loaded):
    im = Image.open(io.BytesIO(i16_png()))
    if loaded:
        im.load()
    a = np.array([[1000, 40000, 0], [65535, 7, 300]], "<u2")[..., None]
    for out, want in ((m.ops_pad(im, (3, 4), 0, 9, (0.5, 0.0)), canvas(a, 3, 4, 0, 0, 9)),
                      (m.ops_expand(im, 1, 50001), canvas(a, 5, 4, 1, 1, 50001))):
        assert out.mode == "I;16"
        assert pixels(out, "<u2", 1).tobytes() == want.tobytes()
        assert out.mode == "I;16"


# Every back-end set, chained and step by step, over a pad or expand and a
# second step: the results (mode, size, bytes) per set and way.
BACKENDS = """
    import io, json, struct, sys
    sys.path.insert(0, TESTS_DIR)
    import _core_parallel as m
    from pngmake import png

    def sources():
        rows = [struct.pack(">3H", 1000, 40000, 0), struct.pack(">3H", 65535, 7, 300)]
        data = png(3, 2, 0, rows, 16)
        yield "I;16 file", lambda: m.Image.open(io.BytesIO(data))
        yield "I;16B", lambda: m.Image.frombytes("I;16B", (3, 2), struct.pack(">6H", 1, 40000, 0, 65535, 7, 300))
        yield "I", lambda: m.Image.frombytes("I", (3, 2), struct.pack("<6i", 1000, -70000, 0, 65535, 7, 300))
        yield "F", lambda: m.Image.frombytes("F", (3, 2), struct.pack("<6f", 1.5, -7e4, 0, 65535, 7, 0.25))
        for mode, n in (("CMYK", 4), ("LA", 2), ("P", 1), ("PA", 2), ("RGB", 3), ("1", 1)):
            raw = bytes((i * 37 + 5) % 256 for i in range(6 * n))
            yield mode, lambda mode=mode, raw=raw: m.Image.frombytes(mode, (3, 2), raw)

    FIRST = [lambda im: m.ops_pad(im, (3, 4), None, 50000, (0.5, 0.5)),
             lambda im: m.ops_pad(im, (12, 3), 0, None, (0.2, 0.5)),
             lambda im: m.ops_pad(im, (3, 6), 2, 300, (0.5, 1.0)),
             lambda im: m.ops_expand(im, 2, 41000)]
    SECOND = [lambda im: im, lambda im: im.resize((5, 3), 0), lambda im: im.crop((-1, -1, 4, 4)),
              lambda im: im.transpose(0), lambda im: m.ops_expand(im, 1, 7)]

    def result(make):
        try:
            im = make()
            return [im.mode, list(im.size), im.tobytes_unpacked().hex()]
        except Exception as e:
            return [type(e).__name__, str(e)]

    def step(f, im):
        im = f(im)
        im.load()
        return im

    out = {}
    for names in (["cpu"], ["simd", "cpu"], ["gpu", "cpu"], ["gpu", "simd", "cpu"]):
        for n in ("cpu", "gpu", "simd"):
            (m.enable_backend if n in names else m.disable_backend)(n)
        for name, make in sources():
            for i, f in enumerate(FIRST):
                for j, g in enumerate(SECOND):
                    key = "%s %d %d" % (name, i, j)
                    out.setdefault(key, []).append(result(lambda: g(f(make()))))
                    out[key].append(result(lambda: step(g, step(f, make()))))
    print(json.dumps(out))
"""


def test_every_backend_set_and_chaining_give_the_same_pads():
    here = repr(os.path.dirname(os.path.abspath(__file__)))
    out = json.loads(run_child(BACKENDS.replace("TESTS_DIR", here), timeout=600)[0])
    assert len(out) == 10 * 4 * 5
    for key, results in out.items():
        assert len(results) == 8 and all(r == results[0] for r in results), (key, results)
        mode = key.split(" ")[0]
        assert results[0][0] == mode, (key, results[0])


@pytest.mark.parametrize("mode", ["L", "RGB", "P", "PA", "I;16", "I", "F", "1"])
@pytest.mark.parametrize("simd", [False, True])
def test_expanding_an_empty_image_chained_or_not(mode, simd, backends):
    backends(simd)
    for size in ((4, 0), (0, 3)):
        # No border keeps the empty image; a border frames nothing.
        for border, want in ((0, size), (2, (size[0] + 4, size[1] + 4))):
            out = m.ops_expand(Image.new(mode, size), border, 0)
            out.load()
            assert (out.mode, out.size) == (mode, want)
            chained = m.ops_expand(Image.new(mode, size), border, 0).crop((0, 0, 2, 2))
            stepped = out.crop((0, 0, 2, 2))
            assert (chained.mode, chained.size, chained.tobytes_unpacked()) == \
                   (stepped.mode, stepped.size, stepped.tobytes_unpacked())
