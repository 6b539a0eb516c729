"""Type 1 glyph programs through the test-only glyph hook, checked against
fontTools' decomposition of the same charstrings."""
import pytest

import _core_parallel as m

t1Lib = pytest.importorskip("fontTools.t1Lib")
from fontTools.pens.recordingPen import RecordingPen  # noqa: E402

FONTS = ["/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb", "/usr/share/fonts/X11/Type1/NimbusRoman-Regular.pfb"]
LOAD_FORCE_AUTOHINT = 0x2
LOAD_NO_SCALE = 0x80


def peer_outline(glyph):
    """Points as (x, y, on-curve), contour ends and the hsbw width."""
    pen = RecordingPen()
    glyph.draw(pen)
    points, ends = [], []
    for op, args in pen.value:
        if op in ("moveTo", "lineTo"):
            points.append((args[0][0], args[0][1], 1))
        elif op == "curveTo":
            (x1, y1), (x2, y2), (x3, y3) = args
            points += [(x1, y1, 0), (x2, y2, 0), (x3, y3, 1)]
        elif op in ("closePath", "endPath"):
            ends.append(len(points) - 1)
    return points, ends, glyph.width


@pytest.mark.parametrize("path", FONTS)
def test_every_glyph_matches_fonttools(path):
    with open(path, "rb") as f:
        data = f.read()
    font = t1Lib.T1Font(path)
    glyphs = font.getGlyphSet()
    names = list(font.font["CharStrings"].keys())
    loaded = m._load_glyphs(data, range(len(names)), LOAD_NO_SCALE, 16.0)
    assert len(loaded) == len(names)
    for name, slot in zip(names, loaded):
        assert not isinstance(slot, str), (name, slot)
        _, points, ends, metrics, _, _, advance = slot
        peer_points, peer_ends, width = peer_outline(glyphs[name])
        assert points == peer_points, name
        assert ends == peer_ends, name
        assert metrics[4] == width and advance == (width, 0), name


@pytest.mark.parametrize("path", FONTS)
def test_autohinted_loads_succeed_past_glyph_one(path):
    with open(path, "rb") as f:
        data = f.read()
    font = t1Lib.T1Font(path)
    font.parse()
    count = len(font.font["CharStrings"])
    loaded = m._load_glyphs(data, range(count), LOAD_FORCE_AUTOHINT, 16.0)
    failures = [(g, s) for g, s in enumerate(loaded) if isinstance(s, str)]
    assert failures == []
