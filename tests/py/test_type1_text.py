"""The text of a Type 1 font read as PostScript reads it, with fontTools as
the oracle: every PFB the suite sweeps, rewritten with carriage-return and
CRLF line ends, with spacing squeezed wherever PostScript allows, in many
small segments, with a charstring whose encrypted bytes begin "\\nend", and
with a glyph and a subroutine defined twice, has fontTools' glyphs, outlines
and encoding. A font that will not open says why, and glyphs far taller or
wider than their em draw."""
import io
import os
import re
import struct

import numpy as np
import pytest

import _core_parallel as m

t1Lib = pytest.importorskip("fontTools.t1Lib")
from fontTools.agl import UV2AGL  # noqa: E402
from fontTools.encodings.StandardEncoding import StandardEncoding  # noqa: E402

from exact_area import aligned, reference_mask  # noqa: E402
from test_type1_glyphs import LOAD_NO_HINTING, ORACLE_FONTS, URW_FONTS, mismatched_glyphs  # noqa: E402
from type1_build import CLEAR, STANDARD_SUBRS, charstring, pfb, pfb_of, private_section  # noqa: E402
from type1_rewrite import VARIANTS, Font  # noqa: E402

PFB_FONTS = [p for p in ORACLE_FONTS if p.endswith(".pfb")]
BUILT = "built.pfb"


def square(x, y, side):
    return [x, y, "rmoveto", side, 0, "rlineto", 0, side, "rlineto", -side, 0, "rlineto", "closepath"]


def built_font():
    """Glyph A is redefined by the rewrite with the last glyph's program, and
    the last subroutine, which B draws with, with the one before it: both
    changes show in the outlines."""
    subrs = [charstring(s) for s in STANDARD_SUBRS] + [
        charstring(square(0, 0, 100) + ["return"]), charstring(square(300, 300, 50) + ["return"])]
    glyphs = {".notdef": charstring([0, 500, "hsbw", "endchar"]),
              "A": charstring([0, 600, "hsbw"] + square(50, 0, 400) + ["endchar"]),
              "B": charstring([0, 700, "hsbw", 4, "callsubr", 5, "callsubr", "endchar"]),
              "C": charstring([0, 800, "hsbw"] + square(0, 100, 200) + ["endchar"])}
    return pfb(glyphs, subrs)


def encoding_mismatches(data, path):
    """Codes whose glyph differs from the one fontTools' Encoding names, on
    the Adobe standard charmap of a font that names StandardEncoding and
    on the custom one of a font that writes its own vector."""
    peer = t1Lib.T1Font(path)
    peer.parse()
    names = list(peer.font["CharStrings"].keys())
    encoding = peer.font["Encoding"]
    font = m.ImageFont.truetype(io.BytesIO(data), 24, encoding="ADOB" if encoding == StandardEncoding else "ADBC")
    notdef = names.index(".notdef") if ".notdef" in names else 0
    want = [names.index(n) if n != ".notdef" and n in names else notdef for n in encoding]
    got = m._char_indices(font, range(256))
    return [(code, names[g], names[w]) for code, (g, w) in enumerate(zip(got, want)) if g != w]


@pytest.mark.parametrize("variant", sorted(VARIANTS))
@pytest.mark.parametrize("path", PFB_FONTS + [BUILT], ids=os.path.basename)
def test_rewritten_font_reads_as_fonttools_reads_it(path, variant, tmp_path):
    if path == BUILT:
        original = built_font()
    elif not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    else:
        with open(path, "rb") as f:
            original = f.read()
    data = VARIANTS[variant](original)
    rewritten = tmp_path / "rewritten.pfb"
    rewritten.write_bytes(data)
    assert mismatched_glyphs(str(rewritten)) == []
    assert encoding_mismatches(data, str(rewritten)) == []


@pytest.mark.parametrize("path", ORACLE_FONTS, ids=os.path.basename)
def test_encoding_codes_name_fonttools_glyphs(path):
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    with open(path, "rb") as f:
        data = f.read()
    assert encoding_mismatches(data, path) == []


def named_encoding(data, name):
    """The PFB with its /Encoding naming another predefined encoding."""
    font = Font(data)
    assert b"/Encoding StandardEncoding def" in font.clear
    font.clear = font.clear.replace(b"/Encoding StandardEncoding def", b"/Encoding %s def" % name)
    return font.write()


@pytest.mark.parametrize("path", URW_FONTS, ids=os.path.basename)
def test_latin1_encoding_gives_its_latin1_glyphs(path):
    """A font rewritten to name ISOLatin1Encoding draws, on its Latin-1
    charmap, the letters and 0xC0 to 0xFF as the glyphs of their names."""
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    peer = t1Lib.T1Font(path)
    peer.parse()
    if peer.font["Encoding"] != StandardEncoding:
        pytest.skip("the font writes its own encoding")
    names = list(peer.font["CharStrings"].keys())
    with open(path, "rb") as f:
        font = m.ImageFont.truetype(io.BytesIO(named_encoding(f.read(), b"ISOLatin1Encoding")), 24, encoding="lat1")
    codes = [c for c in range(256) if chr(c).isascii() and chr(c).isalpha()] + list(range(0xC0, 0x100))
    assert all(UV2AGL[c] in names for c in codes)
    assert m._char_indices(font, codes) == [names.index(UV2AGL[c]) for c in codes]


# Where ExpertEncoding puts a sample of its names, shared ones among them.
EXPERT_CODES = {0x21: "exclamsmall", 0x2C: "comma", 0x2F: "fraction", 0x30: "zerooldstyle", 0x49: "isuperior",
                0x56: "ff", 0x57: "fi", 0x60: "Gravesmall", 0x61: "Asmall", 0x7A: "Zsmall", 0xBD: "onehalf",
                0xC9: "onesuperior", 0xDF: "commainferior", 0xFF: "Ydieresissmall"}


def test_expert_encoding_gives_its_glyphs():
    """A font naming ExpertEncoding draws each of its glyphs at the expert
    code of its name and ".notdef" (not glyph 0) at every other code; on
    the Unicode map the expert vector answers nothing."""
    square = [0, 600, "hsbw", 50, 0, "rmoveto", 400, "hlineto", 400, "vlineto", -400, "hlineto", "closepath",
              "endchar"]
    names = ["A"] + sorted(EXPERT_CODES.values()) + [".notdef"]
    glyphs = {name: charstring(square) for name in names}
    data = pfb_of(CLEAR.replace(b"StandardEncoding", b"ExpertEncoding"),
                  private_section(glyphs, [charstring(s) for s in STANDARD_SUBRS]))
    font = m.ImageFont.truetype(io.BytesIO(data), 24, encoding="ADBE")
    notdef = names.index(".notdef")
    want = [names.index(EXPERT_CODES[c]) if c in EXPERT_CODES else notdef for c in range(256)]
    assert m._char_indices(font, range(256)) == want
    unicode_map = m.ImageFont.truetype(io.BytesIO(data), 24)
    assert m._char_indices(unicode_map, [0x21, 0x30, 0x61, 0xDF]) == [notdef] * 4


def with_plain(edit=lambda p: p, clear=CLEAR, encrypted=True):
    """The built font with its plain eexec section or clear text changed."""
    glyphs = {".notdef": charstring([0, 500, "hsbw", "endchar"]), "A": charstring([0, 600, "hsbw", "endchar"])}
    plain = edit(private_section(glyphs, [charstring(s) for s in STANDARD_SUBRS]))
    return pfb_of(clear, plain if encrypted else None)


def damaged_pfb():
    """Damage to the built font's PFB segments: its bytes cut or changed at
    or inside a segment header, named by where."""
    data = with_plain()
    (clear_length,) = struct.unpack_from("<I", data, 2)
    second = 6 + clear_length
    past_end = "broken file: Type 1 PFB segment runs past the end of the file"
    cut_short = "broken file: Type 1 PFB segment header is cut short"
    bad_marker = "broken file: Type 1 PFB segment marker is invalid"
    cases = [("PFB cut %d bytes into its first segment" % (cut - 6), data[:cut], past_end)
             for cut in (7, 6 + clear_length // 2, second - 1)]
    return cases + [
        ("PFB cut inside its marker", data[:1], cut_short),
        ("PFB of its marker alone", data[:2], cut_short),
        ("PFB cut inside its first header", data[:5], cut_short),
        ("damaged first segment marker", b"\0" + data[1:], bad_marker),
        ("damaged first segment type", data[:1] + b"\x05" + data[2:], "broken file: Type 1 PFB segment type is invalid"),
        ("damaged first segment length", data[:2] + struct.pack("<I", len(data)) + data[6:], past_end),
        ("damaged second segment marker", data[:second] + b"\0" + data[second + 1:], bad_marker),
        ("damaged second segment length",
         data[:second + 2] + struct.pack("<I", len(data)) + data[second + 6:], past_end),
        ("PFB whose first segment is no PostScript", b"\x80\x01" + struct.pack("<I", 5) + b"hello" + data[second:],
         "broken file: missing Type 1 clear-text dictionary"),
    ]


REFUSALS = [
    ("CharStrings entry without a length", with_plain(lambda p: re.sub(rb"/A \d+ RD", b"/A RD", p)),
     "broken file: Type 1 CharStrings length is invalid"),
    ("CharStrings entry longer than the section",
     with_plain(lambda p: re.sub(rb"/A \d+ RD", b"/A 99999 RD", p)), "broken file: Type 1 CharString data is truncated"),
    ("no CharStrings", with_plain(lambda p: p.replace(b"/CharStrings", b"/CharThings")),
     "broken file: Type 1 CharStrings dictionary is missing"),
    ("Subrs entry without a length", with_plain(lambda p: re.sub(rb"dup 1 \d+ RD", b"dup 1 RD", p)),
     "broken file: Type 1 Subrs length is invalid"),
    ("Subrs entry longer than the section", with_plain(lambda p: re.sub(rb"dup 3 \d+ RD", b"dup 3 99999 RD", p)),
     "broken file: Type 1 Subrs data is truncated"),
    ("no encrypted section", with_plain(encrypted=False), "broken file: Type 1 eexec private dictionary is missing"),
    ("no FontName", with_plain(clear=CLEAR.replace(b"/FontName", b"/FontNome")), "broken file: Type 1 missing FontName"),
    ("no FontBBox", with_plain(clear=CLEAR.replace(b"/FontBBox", b"/FontBox")), "broken file: Type 1 missing FontBBox"),
    ("encoding code that is no integer",
     with_plain(clear=CLEAR.replace(b"/Encoding StandardEncoding def",
                                    b"/Encoding 256 array\ndup x /A put\nreadonly def")),
     "invalid argument: Type 1 encoding index is invalid"),
    ("empty blend design positions",
     with_plain(clear=CLEAR.replace(b"/FontName", b"/BlendAxisTypes [/Weight] def /BlendDesignPositions [] def\n"
                                                 b"/FontName")),
     "broken file: Type 1 MM design positions are empty"),
    # A font whose CharStrings dictionary yields no glyph could draw nothing.
    ("CharStrings without its begin",
     with_plain(lambda p: re.sub(rb"(/CharStrings \d+ dict dup )begin", rb"\1begun", p)),
     "broken file: Type 1 CharStrings dictionary has no begin"),
    ("CharStrings without entries", pfb_of(CLEAR, private_section({}, [charstring(s) for s in STANDARD_SUBRS])),
     "broken file: Type 1 CharStrings dictionary is empty"),
] + damaged_pfb()


@pytest.mark.parametrize("data,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_fonts_that_will_not_open_say_why(data, message):
    """Every refusal names its reason, none of them TrueType or an unknown
    file format, the PFB's broken header included."""
    with pytest.raises(OSError) as caught:
        m.ImageFont.truetype(io.BytesIO(data), 20)
    assert str(caught.value) == message
    # The engine's own text names the format it read, never TrueType.
    with pytest.raises(ValueError) as inner:
        m._load_glyphs(data, [0], 0, 20.0)
    assert "TrueType" not in str(inner.value) and str(inner.value).endswith(message.split(": ", 1)[1])


def test_glyphs_far_beyond_their_em_draw(tmp_path):
    """A bar 11 em tall and one 11 em wide draw at 12 px and at 400 px as
    the exact area of their outlines, glyph by glyph and as text."""
    glyphs = {".notdef": charstring([0, 500, "hsbw", "endchar"]),
              "bar": charstring([0, 500, "hsbw", 50, -500, "rmoveto", 400, "hlineto", 11000, "vlineto", -400,
                                 "hlineto", "closepath", "endchar"]),
              "underscore": charstring([0, 11500, "hsbw", 30, -100, "rmoveto", 11000, "hlineto", 400, "vlineto",
                                        -11000, "hlineto", "closepath", "endchar"])}
    data = pfb(glyphs, [charstring(s) for s in STANDARD_SUBRS])
    path = tmp_path / "far.pfb"
    path.write_bytes(data)
    glyph_set = t1Lib.T1Font(str(path)).getGlyphSet()
    for size in (12, 400):
        for gid, name in ((1, "bar"), (2, "underscore")):
            (got,) = m._render_glyphs(data, [gid], LOAD_NO_HINTING, float(size))
            assert not isinstance(got, str), (size, name, got)
            left, top, width, rows, pixels = got
            mask = (left, top, np.frombuffer(pixels, dtype=np.uint8).reshape(rows, width) / 255.0)
            ours, want = aligned(mask, reference_mask(glyph_set[name], glyph_set, size / 1000))
            assert float(np.abs(ours - want).max()) <= 0.25, (size, name)
            font = m.ImageFont.truetype(io.BytesIO(data), size)
            image, _ = font.getmask2_image_with_options("|_"[gid - 1])
            ink = sum(image.tobytes_unpacked()) / 255
            assert abs(ink / want.sum() - 1) <= 0.02, (size, name, ink, want.sum())
