"""Times opening DejaVu Sans and loading all its glyphs unhinted at 16 ppem
against fontTools merely parsing the same glyf table and decoding every glyph
record (best of 5 each, fontTools after a warm-up)."""
import io
import os
import sys

from fontTools.ttLib import TTFont

sys.path.insert(0, os.path.dirname(__file__))
from _glyph_load import compare  # noqa: E402

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def fonttools_parse(data):
    font = TTFont(io.BytesIO(data))
    glyf = font["glyf"]
    for name in font.getGlyphOrder():
        glyf[name]


if __name__ == "__main__":
    sys.exit(compare(FONT, fonttools_parse, "glyph loading: DejaVu Sans", "fontTools glyf parse", 2))
