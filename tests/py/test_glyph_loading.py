"""Glyph loading through the test-only hook, checked against fontTools'
reading of the same glyph records."""
import pytest

import _core_parallel as m

fontTools = pytest.importorskip("fontTools.ttLib")

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LOAD_NO_HINTING = 0x4
LOAD_NO_SCALE = 0x80
LOAD_NO_RECURSE = 0x800
OUTLINE, COMPOSITE = 1, 2


@pytest.fixture(scope="module")
def dejavu():
    with open(DEJAVU, "rb") as f:
        data = f.read()
    return data, fontTools.TTFont(DEJAVU)


def test_unscaled_outlines_match_fonttools(dejavu):
    data, font = dejavu
    glyf, hmtx = font["glyf"], font["hmtx"]
    order = font.getGlyphOrder()
    loaded = m._load_glyphs(data, range(len(order)), LOAD_NO_SCALE, 16.0)
    for gid, (name, slot) in enumerate(zip(order, loaded)):
        fmt, points, ends, metrics, cbox, _, advance = slot
        assert fmt == OUTLINE
        g = glyf[name]
        coords, peer_ends, flags = g.getCoordinates(glyf)
        aw, lsb = hmtx[name]
        assert metrics[4] == aw and advance == (aw, 0)
        if not coords:
            assert points == [] and cbox == (0, 0, 0, 0)
            continue
        shift = g.xMin - lsb
        assert ends == list(peer_ends), name
        assert [p[2] for p in points] == [f & 1 for f in flags], name
        for (x, y, _), (px, py) in zip(points, coords):
            # Composite transforms are floats in fontTools, 16.16 products here.
            assert abs(x - (round(px) - shift)) <= 1 and abs(y - round(py)) <= 1, name
        assert metrics[0] == cbox[2] - cbox[0] and metrics[2] == cbox[0] and metrics[3] == cbox[3]


def test_unexpanded_composites_take_the_header_box(dejavu):
    data, font = dejavu
    glyf, hmtx = font["glyf"], font["hmtx"]
    names = [n for n in font.getGlyphOrder() if glyf[n].isComposite()][:50]
    loaded = m._load_glyphs(data, [font.getGlyphID(n) for n in names], LOAD_NO_RECURSE, 16.0)
    for name, (fmt, points, _, metrics, cbox, bbox, _) in zip(names, loaded):
        g = glyf[name]
        assert fmt == COMPOSITE and points == []
        assert cbox == bbox == (g.xMin, g.yMin, g.xMax, g.yMax)
        assert metrics[:5] == (g.xMax - g.xMin, g.yMax - g.yMin, g.xMin, g.yMax, hmtx[name][0])


def test_unhinted_load_at_16_ppem(dejavu):
    data, _ = dejavu
    (o, space), = [m._load_glyphs(data, [82, 3], LOAD_NO_HINTING, 16.0)]
    assert o[4] == (57, -15, 571, 574)
    assert o[3][0] == 514 and o[3][1] == 589 and o[3][4] == 627
    assert space[4] == (0, 0, 0, 0) and space[3][4] == 326
