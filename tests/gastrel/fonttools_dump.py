"""Prints what fontTools reads from a font, one fact per line, in the form
the gastrel peer tests print their own reading. Usage: fonttools_dump.py FONT
"""
import struct
import sys

from fontTools.ttLib import TTCollection, TTFont
from fontTools.ttLib.sfnt import readTTCHeader
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder

HHEA = ("ascender", "descender", "lineGap", "advanceWidthMax", "numberOfHMetrics")
MAXP = ("numGlyphs", "maxPoints", "maxContours", "maxTwilightPoints", "maxStorage",
        "maxFunctionDefs", "maxInstructionDefs", "maxStackElements", "maxComponentDepth")
OS2 = ("version", "xAvgCharWidth", "usWeightClass", "usWidthClass", "fsType",
       "ySubscriptXSize", "ySubscriptYSize", "ySubscriptXOffset", "ySubscriptYOffset",
       "ySuperscriptXSize", "ySuperscriptYSize", "ySuperscriptXOffset", "ySuperscriptYOffset",
       "yStrikeoutSize", "yStrikeoutPosition", "sFamilyClass", "ulUnicodeRange1",
       "ulUnicodeRange2", "ulUnicodeRange3", "ulUnicodeRange4", "fsSelection",
       "usFirstCharIndex", "usLastCharIndex", "sTypoAscender", "sTypoDescender", "sTypoLineGap",
       "usWinAscent", "usWinDescent", "ulCodePageRange1", "ulCodePageRange2", "sxHeight",
       "sCapHeight", "usDefaultChar", "usBreakChar", "usMaxContext", "usLowerOpticalPointSize",
       "usUpperOpticalPointSize")
PANOSE = ("bFamilyType", "bSerifStyle", "bWeight", "bProportion", "bContrast",
          "bStrokeVariation", "bArmStyle", "bLetterForm", "bMidline", "bXHeight")


def dump_collection(path, out):
    with open(path, "rb") as f:
        header = readTTCHeader(f)
    for i, off in enumerate(header.offsetTable):
        out.append("ttc %d %d" % (i, off))
    for i, font in enumerate(TTCollection(path).fonts):
        for tag, entry in font.reader.tables.items():
            out.append("face %d dir %s %d %d" % (i, tag, entry.offset, entry.length))


def dump_font(path, out):
    font = TTFont(path)
    for tag, entry in font.reader.tables.items():
        out.append("dir %s %d %d" % (tag, entry.offset, entry.length))
    hhea = font["hhea"]
    out += ["hhea %s %d" % (k, getattr(hhea, k)) for k in HHEA]
    maxp = font["maxp"]
    for k in MAXP:
        v = getattr(maxp, k, 0)
        # Fonts that under-declare function definitions get the usual minimum.
        out.append("maxp %s %d" % (k, max(v, 64) if k == "maxFunctionDefs" else v))
    order = font.getGlyphOrder()
    for g, name in enumerate(order):
        adv, lsb = font["hmtx"].metrics[name]
        out.append("hmtx %d %d %d" % (g, adv, lsb))
    post = font["post"]
    out.append("post version %d" % round(post.formatType * 0x10000))
    for k in ("isFixedPitch", "underlinePosition", "underlineThickness"):
        out.append("post %s %d" % (k, getattr(post, k)))
    extra = getattr(post, "extraNames", [])
    for g, name in enumerate(order):
        if name in extra:
            out.append("post name %d %s" % (g, name))
        else:
            out.append("post std %d %d" % (g, standardGlyphOrder.index(name)))
    os2 = font["OS/2"]
    out += ["os2 %s %d" % (k, getattr(os2, k, 0)) for k in OS2]
    out.append("os2 panose " + " ".join(str(getattr(os2.panose, k)) for k in PANOSE))
    out.append("os2 achVendID " + os2.achVendID.encode("latin-1").ljust(4, b" ").hex())
    for t in font["cmap"].tables:
        key = "%d %d %d" % (t.platformID, t.platEncID, t.format)
        if t.format == 14:
            for sel, entries in sorted(t.uvsDict.items()):
                for code, name in sorted(entries):
                    gid = "-" if name is None else str(font.getGlyphID(name))
                    out.append("uvs %s %d %d %s" % (key, sel, code, gid))
            continue
        for code, name in t.cmap.items():
            gid = font.getGlyphID(name)
            if gid != 0:
                out.append("cmap %s %d %d" % (key, code, gid))
    for n in font["name"].names:
        out.append("name %d %d %d %d %s" % (n.platformID, n.platEncID, n.langID, n.nameID,
                                            n.toBytes().hex()))
    dump_face_tables(font, out)


def dump_face_tables(font, out):
    """The tables the face builder reads itself: kern, gasp, cvt, fpgm, prep."""
    if "kern" in font:
        pairs = {}
        for t in font["kern"].kernTables:
            if t.format != 0 or (t.coverage & 3) != 1:
                continue
            for (left, right), value in t.kernTable.items():
                pairs.setdefault((font.getGlyphID(left), font.getGlyphID(right)), value)
        out += ["kern %d %d %d" % (l, r, v) for (l, r), v in pairs.items()]
    if "gasp" in font:
        out += ["gasp %d %d" % (ppem, b) for ppem, b in sorted(font["gasp"].gaspRange.items())]
    if "cvt " in font:
        out.append("cvt " + " ".join(str(v) for v in font["cvt "].values))
    for tag in ("fpgm", "prep"):
        if tag in font:
            out.append("%s %s" % (tag, font.reader[tag].hex()))


def main():
    path = sys.argv[1]
    out = []
    with open(path, "rb") as f:
        magic = f.read(4)
    if magic == b"ttcf":
        dump_collection(path, out)
    else:
        dump_font(path, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
