"""Bytecode-hinted glyph loads: advances against the font's own metrics read
by fontTools, the sanity check of the default loader, one-instruction fonts
built with fontTools against the distances the instruction set defines, and
hinted DejaVu glyphs against their outlines."""
import array
import io
import os

import numpy as np
import pytest

import _core_parallel as m

fontTools = pytest.importorskip("fontTools.ttLib")

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LOAD_TARGET_LCD, LOAD_TARGET_LCD_V, LOAD_NO_AUTOHINT = 0x10, 0x20, 0x40


def fix_mul(a, b):
    p = a * b
    return (p + 0x8000 - (1 if p < 0 else 0)) >> 16


def round64(v):
    return (v + 32) & ~63


@pytest.mark.parametrize("flags", [0, LOAD_TARGET_LCD, LOAD_TARGET_LCD_V])
@pytest.mark.parametrize("ppem", [8, 16, 24])
def test_compatible_modes_keep_the_unhinted_advance(flags, ppem):
    font = fontTools.TTFont(DEJAVU)
    with open(DEJAVU, "rb") as f:
        data = f.read()
    glyf, hmtx, upem = font["glyf"], font["hmtx"], font["head"].unitsPerEm
    assert font["head"].flags & 8
    x_scale = (ppem * 4194304 + upem // 2) // upem
    order = font.getGlyphOrder()
    simple = [i for i, n in enumerate(order) if not glyf[n].isComposite() and glyf[n].numberOfContours > 0]
    loaded = m._load_glyphs(data, simple, flags, float(ppem))
    for gid, slot in zip(simple, loaded):
        assert not isinstance(slot, str), (gid, slot)
        aw, lsb = hmtx[order[gid]]
        pp1x = glyf[order[gid]].xMin - lsb
        expected = round64(fix_mul(pp1x + aw, x_scale) - fix_mul(pp1x, x_scale))
        assert slot[6][0] == expected, order[gid]


def one_glyph_font(points, program, cvt=(0,)):
    """A 1,000-unit font whose glyph 1 is one closed contour through `points`
    with glyph program `program`; the font and control-value programs do
    nothing but carry the control values `cvt` (font units)."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables import ttProgram

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "shape"])
    fb.setupCharacterMap({0x41: "shape"})
    pen = TTGlyphPen(None)
    pen.moveTo(points[0])
    for pt in points[1:]:
        pen.lineTo(pt)
    pen.closePath()
    shape = pen.glyph()
    code = ttProgram.Program()
    code.fromBytecode(bytes(program))
    shape.program = code
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "shape": shape})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "shape": (600, min(x for x, _ in points))})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "One", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.setupMaxp()
    for tag in ("fpgm", "prep"):
        table = newTable(tag)
        table.program = ttProgram.Program()
        table.program.fromBytecode(bytes([0x59]))  # a lone EIF: does nothing
        fb.font[tag] = table
    table = newTable("cvt ")
    table.values = array.array("h", cvt)
    fb.font["cvt "] = table
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def far_moving_font():
    """One square glyph whose program sets point 0 300 pixels up."""
    # SVTCA[y]; PUSHB 0; PUSHW 19200; SCFS
    return one_glyph_font([(100, 0), (100, 500), (500, 500), (500, 0)], [0x00, 0xB0, 0x00, 0xB8, 0x4B, 0x00, 0x48])


SVTCA_Y, SRP0, SRP1, SRP2, MDAP, MDAP_ROUND, IP, SCFS = 0x00, 0x10, 0x11, 0x12, 0x2E, 0x2F, 0x39, 0x48
GC_ORIGINAL, MD_ORIGINAL, DELTAP1 = 0x47, 0x4A, 0x5D
MDRP, MIRP, ROUND, MIN_DISTANCE = 0xC0, 0xE0, 0x04, 0x08


def push(*values):
    out = []
    for v in values:
        out += [0xB0, v] if 0 <= v < 256 else [0xB8, (v >> 8) & 0xFF, v & 0xFF]
    return out


# One instruction each on a contour whose points 1 and 2 stand at the given
# heights (1,000 units per em): the height of the measured point above point
# 0 after the program, in pixels, at 20 and at 64 pixels per em, as the
# instruction set defines it.
ONE_INSTRUCTION_CASES = [
    # MDRP: the original distance, scaled (10 px and 32 px for 500 units).
    ("MDRP", 500, 500, [SVTCA_Y] + push(0) + [SRP0] + push(2) + [MDRP], [0], 2, (10.0, 32.0)),
    # Rounded: 10.2 px and 32.64 px go to the grid.
    ("MDRP round", 510, 510, [SVTCA_Y] + push(0) + [SRP0] + push(2) + [MDRP | ROUND], [0], 2, (10.0, 33.0)),
    # Rounded with the minimum distance: 1.6 px and 5.12 px.
    ("MDRP round min", 80, 80, [SVTCA_Y] + push(0) + [SRP0] + push(2) + [MDRP | ROUND | MIN_DISTANCE], [0], 2,
     (2.0, 5.0)),
    # IP: point 2 set to 13 px, point 1 halfway in the original outline.
    ("IP", 300, 600, [SVTCA_Y] + push(0) + [MDAP_ROUND] + push(2, 832) + [SCFS] + push(0) + [SRP1] + push(2) +
     [SRP2] + push(1) + [IP], [0], 1, (6.5, 6.5)),
    # IP without a range (both references at one original place): point 1
    # keeps its original distance from the moved reference, 300 units.
    ("IP no range", 300, 600, [SVTCA_Y] + push(0, 64) + [SCFS] + push(0) + [SRP1] + push(0) + [SRP2] + push(1) +
     [IP], [0], 1, (6.0, 19.2)),
    # MD on the original outline between points 2 and 0 (600 units), set as
    # point 1's height.
    ("MD original", 300, 600, [SVTCA_Y] + push(1, 2, 0) + [MD_ORIGINAL, SCFS], [0], 1, (12.0, 38.4)),
    # GC on the original outline of point 2, set as point 1's height.
    ("GC original", 300, 600, [SVTCA_Y] + push(1, 2) + [GC_ORIGINAL, SCFS], [0], 1, (12.0, 38.4)),
    # MIRP rounds the control value (560 units: 11.2 px) when the original
    # distance (12 px) is within the cut-in; at 64 px the original (38.4 px)
    # is 2.56 px away and wins.
    ("MIRP cut-in", 300, 600, [SVTCA_Y] + push(0) + [SRP0] + push(2, 0) + [MIRP | ROUND], [560], 2, (11.0, 38.0)),
    ("MIRP beyond cut-in", 300, 600, [SVTCA_Y] + push(0) + [SRP0] + push(2, 0) + [MIRP | ROUND], [500], 2,
     (12.0, 38.0)),
    # DELTAP1 at 20 px (delta base 9: selector 11) moves 8 steps of 1/8 px;
    # at 64 px it does nothing.
    ("DELTAP1", 300, 600, [SVTCA_Y] + push(2) + [MDAP] + push(0xBF, 2, 1) + [DELTAP1], [0], 2, (13.0, 38.4)),
]


@pytest.mark.parametrize("name, y1, y2, program, cvt, point, expected", ONE_INSTRUCTION_CASES,
                         ids=[c[0] for c in ONE_INSTRUCTION_CASES])
def test_one_instruction_fonts_give_the_defined_distances(name, y1, y2, program, cvt, point, expected):
    data = one_glyph_font([(0, 0), (0, y1), (400, y2), (400, 0)], program, cvt)
    for ppem, want in zip((20, 64), expected):
        slot, = m._load_glyphs(data, [1], LOAD_NO_AUTOHINT, float(ppem))
        assert not isinstance(slot, str), slot
        points = slot[1]
        got = (points[point][1] - points[0][1]) / 64
        assert abs(got - want) <= 1 / 64, (name, ppem, got, want)


def test_far_moves_are_discarded_only_by_the_default_loader():
    data = far_moving_font()
    kept, = m._load_glyphs(data, [1], LOAD_NO_AUTOHINT, 16.0)
    assert not isinstance(kept, str), kept
    assert max(y for _, y, _ in kept[1]) - min(y for _, y, _ in kept[1]) >= 300 * 64 - 64 * 9
    # The default loader turns to the autohinter, which keeps the square in place.
    discarded, = m._load_glyphs(data, [1], 0, 16.0)
    assert not isinstance(discarded, str), discarded
    assert max(y for _, y, _ in discarded[1]) - min(y for _, y, _ in discarded[1]) < 64 * 20


DEJAVU_FAMILY = [os.path.join("/usr/share/fonts/truetype/dejavu", n)
                 for n in ("DejaVuSans.ttf", "DejaVuSerif.ttf", "DejaVuSansMono.ttf", "DejaVuSans-Bold.ttf")]
# The underscore's program in these two snaps its 80-unit bar to a 143-unit
# control value, which the fonts' 10-pixel control-value cut-in lets win at
# every size: the font asks for the thicker bar.
FONT_CHOSEN_SHAPES = {("DejaVuSerif.ttf", "_"), ("DejaVuSansMono.ttf", "_")}


def mask_rows_and_ink(font, ch):
    img, _ = font.getmask2_image_with_options(ch)
    w, h = img.size
    pixels = np.frombuffer(img.tobytes_unpacked(), dtype=np.uint8).reshape(h, w)
    rows = np.nonzero(pixels.any(axis=1))[0]
    height = int(rows[-1] - rows[0] + 1) if rows.size else 0
    return height, float(pixels.sum()) / 255


@pytest.mark.parametrize("path", DEJAVU_FAMILY, ids=os.path.basename)
def test_hinted_dejavu_glyphs_keep_their_outline(path):
    """Through the default text path (bytecode hinting), every printable
    ASCII glyph keeps its scaled outline height within 2 px + 10% and, from
    24 px up, its ink within 25% of the outline's area (fontTools' reading
    of the outline; the family keeps its contours apart)."""
    from fontTools.pens.areaPen import AreaPen
    from fontTools.pens.boundsPen import BoundsPen

    peer = fontTools.TTFont(path)
    glyph_set, cmap, upem = peer.getGlyphSet(), peer.getBestCmap(), peer["head"].unitsPerEm
    outlines = {}
    for code in range(0x21, 0x7F):
        glyph = glyph_set[cmap[code]]
        bounds, area = BoundsPen(glyph_set), AreaPen(glyph_set)
        glyph.draw(bounds)
        glyph.draw(area)
        outlines[chr(code)] = (bounds.bounds[3] - bounds.bounds[1], abs(area.value))
    failures = []
    for size in (12, 24, 100):
        font = m.ImageFont.truetype(path, size)
        s = size / upem
        for ch, (height_units, area_units) in outlines.items():
            if (os.path.basename(path), ch) in FONT_CHOSEN_SHAPES:
                continue
            height, ink = mask_rows_and_ink(font, ch)
            want_height, want_ink = height_units * s, area_units * s * s
            if abs(height - want_height) > 2 + 0.1 * want_height:
                failures.append((ch, size, "height", height, round(want_height, 2)))
            if size >= 24 and abs(ink - want_ink) > 0.25 * want_ink:
                failures.append((ch, size, "ink", round(ink, 1), round(want_ink, 1)))
    assert failures == []
