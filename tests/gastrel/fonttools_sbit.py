"""Prints fontTools' reading of a font's simple embedded bitmaps, one line
per image: strike ppem, bit depth, glyph id, then each row in hex. With a
second argument "formats", prints instead every image the location table
lists: strike ppem, glyph id and image format."""
import sys

from fontTools.ttLib import TTFont

font = TTFont(sys.argv[1])
loc_tag, data_tag = ("CBLC", "CBDT") if "CBLC" in font else ("EBLC", "EBDT")
if sys.argv[2:] == ["formats"]:
    for strike in font[loc_tag].strikes:
        for sub in strike.indexSubTables:
            for name in sub.names:
                print(strike.bitmapSizeTable.ppemX, font.getGlyphID(name), sub.imageFormat)
    sys.exit()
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
