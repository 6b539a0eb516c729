"""Unhinted glyph masks of TrueType, CFF and Type 1 fonts against an
exact-area reference rasterizer fed by fontTools' reading of the same
outlines (tests/py/exact_area.py). Round letters catch curves drawn with the
wrong order; straight ones the placement.

The engine flattens curves to chords (within 1/16 pixel for conics, a little
more for cubics), so single pixels along a curve differ from the exact area
by a few levels. What must hold: over a font's glyphs at each size the mean
signed difference per pixel is at most 1/255 (no ink gained or lost on the
whole), no pixel is off by more than a quarter of full coverage, and at
100 px every glyph's ink is within 2% of its outline's."""
import os

import numpy as np
import pytest

import _core_parallel as m

pytest.importorskip("fontTools")
from fontTools import t1Lib  # noqa: E402
from fontTools.ttLib import TTFont  # noqa: E402

from exact_area import aligned, reference_mask  # noqa: E402

LOAD_NO_HINTING = 0x4
SIZES = [12, 24, 48, 100]
LATIN = ["o", "O", "e", "g", "a", "S", "8", "&", "H", "|"]

# (path, kind, characters); collections are read at face 0
FONTS = [
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "sfnt", LATIN),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "sfnt", LATIN),
    ("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", "sfnt", LATIN),
    ("/usr/share/fonts/opentype/freefont/FreeSerif.otf", "sfnt", LATIN),
    ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "sfnt", ["o", "S", "\u6c38", "\u306e"]),
    ("/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb", "type1", LATIN),
    ("/usr/share/fonts/X11/Type1/NimbusRoman-Regular.pfb", "type1", LATIN),
]

T1_NAMES = {"o": "o", "O": "O", "e": "e", "g": "g", "a": "a", "S": "S", "8": "eight", "&": "ampersand",
            "H": "H", "|": "bar"}


def peer_glyphs(path, kind, chars):
    """(glyph index, fontTools glyph, glyph set, units per em) per character."""
    if kind == "type1":
        font = t1Lib.T1Font(path)
        glyph_set = font.getGlyphSet()
        order = list(font.font["CharStrings"].keys())
        matrix = font.font["FontMatrix"]
        upem = round(1 / matrix[0])
        return [(order.index(T1_NAMES[c]), glyph_set[T1_NAMES[c]], glyph_set, upem) for c in chars]
    font = TTFont(path, fontNumber=0, lazy=True)
    glyph_set = font.getGlyphSet()
    cmap = font.getBestCmap()
    upem = font["head"].unitsPerEm
    return [(font.getGlyphID(cmap[ord(c)]), glyph_set[cmap[ord(c)]], glyph_set, upem) for c in chars]


def ours(data, gid, size):
    (got,) = m._render_glyphs(data, [gid], LOAD_NO_HINTING, float(size))
    assert not isinstance(got, str), got
    left, top, width, rows, pixels = got
    grid = np.frombuffer(pixels, dtype=np.uint8).reshape(rows, width).astype(float) / 255.0
    return left, top, grid


@pytest.mark.parametrize("path, kind, chars", FONTS, ids=[os.path.basename(f[0]) for f in FONTS])
def test_unhinted_masks_match_the_exact_area(path, kind, chars):
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    with open(path, "rb") as f:
        data = f.read()
    failures = []
    for size in SIZES:
        signed, pixels = 0.0, 0
        for gid, glyph, glyph_set, upem in peer_glyphs(path, kind, chars):
            got, want = aligned(ours(data, gid, size), reference_mask(glyph, glyph_set, size / upem))
            signed += float((got - want).sum())
            pixels += got.size
            worst = float(np.abs(got - want).max()) * 255
            if worst > 64:
                failures.append((gid, size, "pixel", round(worst)))
            if size == 100 and abs(float(got.sum()) / float(want.sum()) - 1) > 0.02:
                failures.append((gid, size, "ink", round(float(got.sum()) / float(want.sum()), 4)))
        if abs(signed / pixels) * 255 > 1:
            failures.append((size, "mean", round(signed / pixels * 255, 3)))
    assert failures == []


LOAD_TARGET_MONO = 0x8


def test_bilevel_renders_read_one_bit_a_pixel():
    path = FONTS[0][0]
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    with open(path, "rb") as f:
        data = f.read()
    for gid, _, _, _ in peer_glyphs(path, "sfnt", ["o", "S", "H"]):
        first = m._render_glyphs(data, [gid], LOAD_NO_HINTING | LOAD_TARGET_MONO, 48.0)
        again = m._render_glyphs(data, [gid], LOAD_NO_HINTING | LOAD_TARGET_MONO, 48.0)
        assert first == again
        left, top, width, rows, pixels = first[0]
        assert len(pixels) == width * rows
        bits = np.frombuffer(pixels, dtype=np.uint8).reshape(rows, width)
        assert set(np.unique(bits)) <= {0, 255}
        # The bilevel mask covers what the grey mask mostly covers; the two
        # boxes may differ by a pixel, so both go on one canvas.
        grey_left, grey_top, grey = ours(data, gid, 48)
        x0, y0 = min(left, grey_left), max(top, grey_top)
        x1 = max(left + width, grey_left + grey.shape[1])
        y1 = min(top - rows, grey_top - grey.shape[0])
        a = np.zeros((y0 - y1, x1 - x0), dtype=bool)
        b = np.zeros_like(a)
        a[y0 - top:y0 - top + rows, left - x0:left - x0 + width] = bits == 255
        b[y0 - grey_top:y0 - grey_top + grey.shape[0], grey_left - x0:grey_left - x0 + grey.shape[1]] = grey >= 0.5
        inked = a | b
        assert np.mean(a[inked] == b[inked]) > 0.9
