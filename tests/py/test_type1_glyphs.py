"""Type 1 glyph programs through the test-only glyph hook, checked against
fontTools' decomposition of the same charstrings, and the glyphs characters
reach through the glyph names, the Adobe Glyph List, the font's own encoding
and ".notdef"."""
import glob
import os
import pathlib
import subprocess
import sys

import pytest

import _core_parallel as m

t1Lib = pytest.importorskip("fontTools.t1Lib")
from fontTools import agl  # noqa: E402
from fontTools.pens.recordingPen import RecordingPen  # noqa: E402

FONTS = ["/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb", "/usr/share/fonts/X11/Type1/NimbusRoman-Regular.pfb"]
URW_FONTS = sorted(glob.glob("/usr/share/fonts/X11/Type1/*.pfb"))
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


def ink_of(font, ch):
    img, _ = font.getmask2_image_with_options(ch)
    return sum(img.tobytes_unpacked())


def glyph_list_character(name):
    """The one character fontTools' copy of the Adobe Glyph List gives a
    name (cut at its first "."), or None."""
    codes = agl.LEGACY_AGL2UV.get(name.split(".")[0])
    return codes[0] if codes and len(codes) == 1 else None


@pytest.mark.parametrize("path", FONTS)
def test_characters_without_a_glyph_draw_notdef(path):
    """Glyph 0 of these fonts is "A"; characters no glyph name reaches (and
    the standard encoding does not name) draw ".notdef", which fontTools
    reads as an empty outline, never "A"."""
    from fontTools.pens.boundsPen import BoundsPen

    peer = t1Lib.T1Font(path)
    glyphs = peer.getGlyphSet()
    names = list(peer.font["CharStrings"].keys())
    assert names[0] == "A"
    bounds = BoundsPen(glyphs)
    glyphs[".notdef"].draw(bounds)
    assert bounds.bounds is None
    font = m.ImageFont.truetype(path, 24)
    assert ink_of(font, "A") > 0
    missing = "\u4e2d\u0915\U0001f600"
    assert not {glyph_list_character(n) for n in names} & {ord(ch) for ch in missing}
    for ch in missing:
        assert ink_of(font, ch) == 0, ch


@pytest.mark.parametrize("path", URW_FONTS, ids=os.path.basename)
def test_glyph_list_names_draw_their_characters(path):
    """Every glyph whose name the Adobe Glyph List gives one character is
    the glyph that character draws (no two names of these fonts share one)."""
    peer = t1Lib.T1Font(path)
    peer.parse()
    names = list(peer.font["CharStrings"].keys())
    listed = {}
    for g, name in enumerate(names):
        code = glyph_list_character(name)
        if code is not None:
            assert code not in listed, name
            listed[code] = g
    assert listed
    font = m.ImageFont.truetype(path, 24)
    assert dict(zip(listed, m._char_indices(font, list(listed)))) == listed


def test_accented_letters_draw_their_named_glyphs():
    """The letters a font names but ASCII lacks draw the very bitmap of the
    named glyph."""
    path = FONTS[0]
    with open(path, "rb") as f:
        data = f.read()
    peer = t1Lib.T1Font(path)
    peer.parse()
    names = list(peer.font["CharStrings"].keys())
    font = m.ImageFont.truetype(path, 24)
    text = "\u00c4\u00d6\u00e9\u00df\u00e6\u0152\u20ac"
    wanted = ["Adieresis", "Odieresis", "eacute", "germandbls", "ae", "OE", "Euro"]
    glyphs = m._render_glyphs(data, [names.index(n) for n in wanted], 0, 24.0)
    for ch, glyph in zip(text, glyphs):
        assert sum(glyph[4]) > 0 and ink_of(font, ch) == sum(glyph[4]), ch


def test_the_fonts_own_encoding_answers_what_names_do_not():
    """The symbol font names no glyph "a" or "A"; its own encoding vector
    puts "alpha" at 0x61 and "Alpha" at 0x41, and those are drawn."""
    from fontTools.pens.boundsPen import BoundsPen

    path = "/usr/share/fonts/X11/Type1/StandardSymbolsPS.pfb"
    peer = t1Lib.T1Font(path)
    peer.parse()
    glyphs = peer.getGlyphSet()
    font = m.ImageFont.truetype(path, 100)
    for ch in "aA":
        name = peer.font["Encoding"][ord(ch)]
        assert ch not in glyphs and name in ("alpha", "Alpha")
        bounds = BoundsPen(glyphs)
        glyphs[name].draw(bounds)
        x_min, y_min, x_max, y_max = bounds.bounds
        left, top, right, bottom = font.getbbox_with_options(ch)
        # The box spans the pen's start to the farther of ink and advance.
        assert abs(right - max(x_max, glyphs[name].width) / 10) <= 2, (ch, right)
        assert abs((bottom - top) - (y_max - y_min) / 10) <= 2, (ch, bottom - top)


def test_glyph_list_table_matches_its_generator():
    root = pathlib.Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, str(root / "scripts" / "gen_glyph_list.py")], check=True,
                         capture_output=True, text=True).stdout
    assert out == (root / "src" / "gastrel" / "api" / "adobe_glyph_list.h").read_text()
