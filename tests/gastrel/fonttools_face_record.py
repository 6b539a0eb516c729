"""Prints what a face record should hold according to fontTools, one fact per
line, in the form the handle API tests print their records.
Usage: fonttools_face_record.py FONT [FACE_INDEX]
"""
import struct
import sys

from fontTools.ttLib import TTFont


def fixed(v):
    return int(round(v * 65536)) if isinstance(v, float) else int(v)


def signed32(v):
    return v - (1 << 32) if v >= 1 << 31 else v


HEAD = ("tableVersion", "fontRevision", "checkSumAdjustment", "magicNumber", "flags", "unitsPerEm",
        "created", "modified", "xMin", "yMin", "xMax", "yMax", "macStyle", "lowestRecPPEM",
        "fontDirectionHint", "indexToLocFormat", "glyphDataFormat")
HHEA = ("tableVersion", "ascent", "descent", "lineGap", "advanceWidthMax", "minLeftSideBearing",
        "minRightSideBearing", "xMaxExtent", "caretSlopeRise", "caretSlopeRun", "caretOffset",
        "reserved0", "reserved1", "reserved2", "reserved3", "metricDataFormat", "numberOfHMetrics")
VHEA = ("tableVersion", "ascent", "descent", "lineGap", "advanceHeightMax", "minTopSideBearing",
        "minBottomSideBearing", "yMaxExtent", "caretSlopeRise", "caretSlopeRun", "caretOffset",
        "reserved1", "reserved2", "reserved3", "reserved4", "metricDataFormat", "numberOfVMetrics")
MAXP = ("tableVersion", "numGlyphs", "maxPoints", "maxContours", "maxCompositePoints",
        "maxCompositeContours", "maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs",
        "maxInstructionDefs", "maxStackElements", "maxSizeOfInstructions", "maxComponentElements",
        "maxComponentDepth")
POST = ("formatType", "italicAngle", "underlinePosition", "underlineThickness", "isFixedPitch",
        "minMemType42", "maxMemType42", "minMemType1", "maxMemType1")
PCLT = ("version", "fontNumber", "pitch", "xHeight", "style", "typeFamily", "capHeight", "symbolSet",
        "typeFace", "characterComplement", "fileName", "strokeWeight", "widthType", "serifStyle")
OS2 = ("version", "xAvgCharWidth", "usWeightClass", "usWidthClass", "fsType", "fsSelection",
       "sTypoAscender", "sTypoDescender", "sTypoLineGap", "usWinAscent", "usWinDescent")


def value(v):
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, str):
        return v.encode("latin-1").hex()
    return str(fixed(v))


def dump(font, out):
    raw = font.reader
    head = font["head"]
    out.append("glyphs %d" % font["maxp"].numGlyphs)
    out.append("upem %d" % head.unitsPerEm)
    out.append("bbox %d %d %d %d" % (head.xMin, head.yMin, head.xMax, head.yMax))
    # head, straight from the bytes' fields (fontTools turns the dates into numbers).
    for name in HEAD:
        if name in ("created", "modified"):
            data = raw["head"]
            at = 20 if name == "created" else 28
            out.append("head.%s %d %d" % (name, int.from_bytes(data[at:at + 4], "big"),
                                          int.from_bytes(data[at + 4:at + 8], "big")))
        elif name in ("checkSumAdjustment", "magicNumber"):
            out.append("head.%s %d" % (name, getattr(head, name)))
        else:
            out.append("head.%s %s" % (name, value(getattr(head, name))))
    hhea = font["hhea"]
    for name in HHEA:
        out.append("hhea.%s %s" % (name, value(getattr(hhea, name))))
    if "vhea" in font:
        vhea = font["vhea"]
        for name in VHEA:
            out.append("vhea.%s %s" % (name, value(getattr(vhea, name))))
    maxp = font["maxp"]
    for name in MAXP:
        v = getattr(maxp, name, 0)
        if name == "maxFunctionDefs" and maxp.tableVersion >= 0x10000:
            v = max(v, 64)
        out.append("maxp.%s %s" % (name, value(v)))
    if "post" in font:
        post = font["post"]
        for name in POST:
            out.append("post.%s %s" % (name, value(getattr(post, name))))
    if "PCLT" in font and len(raw["PCLT"]) >= 54:
        # fontTools keeps PCLT as bytes; its fields are read here by their layout.
        fields = struct.unpack(">lLHHHHHH16s8s6sbbB", raw["PCLT"][:53])
        for name, v in zip(PCLT, fields):
            out.append("PCLT.%s %s" % (name, value(v)))
    os2 = font["OS/2"] if "OS/2" in font else None
    if os2 is not None:
        for name in OS2:
            out.append("OS/2.%s %s" % (name, value(getattr(os2, name))))
    # Ascender, descender and height as the face summary chooses them.
    asc, desc, gap = hhea.ascent, hhea.descent, hhea.lineGap
    height = 0 if asc == 0 and desc == 0 else asc + gap - desc
    if os2 is not None:
        hhea_set = asc != 0 or desc != 0
        typo_set = os2.sTypoAscender != 0 or os2.sTypoDescender != 0
        if os2.fsSelection & 0x80 or (not hhea_set and typo_set):
            asc, desc = os2.sTypoAscender, os2.sTypoDescender
            height = asc + os2.sTypoLineGap - desc
        elif not hhea_set:
            asc, desc = os2.usWinAscent, -os2.usWinDescent
            height = asc - desc
    out.append("metrics %d %d %d" % (asc, desc, height))
    if "post" in font:
        post = font["post"]
        half = int(post.underlineThickness / 2)
        out.append("underline %d %d" % (post.underlinePosition - half, post.underlineThickness))
    for i, t in enumerate(font["cmap"].tables):
        out.append("charmap %d %d %d" % (i, t.platformID, t.platEncID))
    if "CFF " in font:
        top = font["CFF "].cff.topDictIndex[0]
        for key, name in (("version", "version"), ("notice", "Notice"), ("full", "FullName"),
                          ("family", "FamilyName"), ("weight", "Weight")):
            v = getattr(top, name, None)
            if v is not None:
                out.append("ps.%s %s" % (key, v.encode("latin-1").hex()))
        ros = getattr(top, "ROS", None)
        if ros:
            out.append("cid %s %s %d" % (ros[0], ros[1], ros[2]))


def main():
    path = sys.argv[1]
    index = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    font = TTFont(path, fontNumber=index, lazy=False) if path.endswith((".ttc", ".otc")) else TTFont(path)
    out = []
    dump(font, out)
    print("\n".join(out))


main()
