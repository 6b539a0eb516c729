"""Bytecode-hinted glyph loads through the test-only hook: advances against
the font's own metrics read by fontTools, and the sanity check of the
default loader."""
import array
import io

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


def far_moving_font():
    """One square glyph whose program sets point 0 300 pixels up."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables import ttProgram

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "square"])
    fb.setupCharacterMap({0x41: "square"})
    pen = TTGlyphPen(None)
    for x, y in [(100, 0), (100, 500), (500, 500), (500, 0)]:
        (pen.moveTo if x == 100 and y == 0 else pen.lineTo)((x, y))
    pen.closePath()
    square = pen.glyph()
    program = ttProgram.Program()
    # SVTCA[y]; PUSHB 0; PUSHW 19200; SCFS
    program.fromBytecode(bytes([0x00, 0xB0, 0x00, 0xB8, 0x4B, 0x00, 0x48]))
    square.program = program
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "square": square})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "square": (600, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Far", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.setupMaxp()
    for tag, value in (("fpgm", [0x59]), ("prep", [0x59])):
        table = newTable(tag)
        table.program = ttProgram.Program()
        table.program.fromBytecode(bytes(value))
        fb.font[tag] = table
    cvt = newTable("cvt ")
    cvt.values = array.array("h", [0])
    fb.font["cvt "] = cvt
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def test_far_moves_are_discarded_only_by_the_default_loader():
    data = far_moving_font()
    kept, = m._load_glyphs(data, [1], LOAD_NO_AUTOHINT, 16.0)
    assert not isinstance(kept, str), kept
    assert max(y for _, y, _ in kept[1]) - min(y for _, y, _ in kept[1]) >= 300 * 64 - 64 * 9
    # The default loader turns to the autohinter, which keeps the square in place.
    discarded, = m._load_glyphs(data, [1], 0, 16.0)
    assert not isinstance(discarded, str), discarded
    assert max(y for _, y, _ in discarded[1]) - min(y for _, y, _ in discarded[1]) < 64 * 20
