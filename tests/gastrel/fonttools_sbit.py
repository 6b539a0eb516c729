"""Prints fontTools' reading of a font's simple embedded bitmaps, one line
per image: strike ppem, bit depth, glyph id, then each row in hex."""
import sys

from fontTools.ttLib import TTFont

font = TTFont(sys.argv[1])
loc_tag, data_tag = ("CBLC", "CBDT") if "CBLC" in font else ("EBLC", "EBDT")
loc, data = font[loc_tag], font[data_tag]
for strike, images in zip(loc.strikes, data.strikeData):
    size = strike.bitmapSizeTable
    for sub in strike.indexSubTables:
        for name in sub.names:
            glyph = images[name]
            if not hasattr(glyph, "getRow"):
                continue
            metrics = getattr(sub, "metrics", None) or glyph.metrics
            rows = [glyph.getRow(r, bitDepth=size.bitDepth, metrics=metrics).hex() for r in range(metrics.height)]
            print(size.ppemX, size.bitDepth, font.getGlyphID(name), " ".join(rows))
