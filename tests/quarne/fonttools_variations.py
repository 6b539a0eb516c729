"""Prints what fontTools reads of a variable font, for the variable-font
tests: "axis MIN DEFAULT MAX NAME" per 'fvar' axis (whole units, truncated),
"instance NAME" per named instance (English Windows names), and with
weights given, "advance WGHT GLYPH ADVANCE" from fontTools' instancer.
Usage: fonttools_variations.py FONT [WGHT...]"""
import math
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def main():
    path = sys.argv[1]
    font = TTFont(path)
    name = font["name"]
    for a in font["fvar"].axes:
        n = name.getDebugName(a.axisNameID) or ""
        print("axis %d %d %d %s" % (math.trunc(a.minValue), math.trunc(a.defaultValue), math.trunc(a.maxValue), n))
    for i in font["fvar"].instances:
        print("instance %s" % (name.getDebugName(i.subfamilyNameID) or ""))
    for w in sys.argv[2:]:
        inst = instancer.instantiateVariableFont(TTFont(path), {"wght": float(w)})
        for g, (adv, _) in inst["hmtx"].metrics.items():
            print("advance %s %s %d" % (w, g, adv))


main()
