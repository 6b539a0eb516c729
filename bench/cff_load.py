"""Times opening FreeSans (CFF) and loading all its glyphs unhinted at 16 ppem
against fontTools merely decompiling every charstring of the same font
(best of 5 each, fontTools after a warm-up)."""
import io
import os
import sys

from fontTools.ttLib import TTFont

sys.path.insert(0, os.path.dirname(__file__))
from _glyph_load import compare  # noqa: E402

FONT = "/usr/share/fonts/opentype/freefont/FreeSans.otf"


def fonttools_decompile(data):
    font = TTFont(io.BytesIO(data))
    charstrings = font["CFF "].cff.topDictIndex[0].CharStrings
    for name in font.getGlyphOrder():
        charstrings[name].decompile()


if __name__ == "__main__":
    sys.exit(compare(FONT, fonttools_decompile, "CFF glyph loading: FreeSans",
                     "fontTools charstring decompile", 3))
