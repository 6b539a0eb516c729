"""Prints every glyph of static instances of a variable TrueType font as
fontTools' instancer makes them: "WGHT GID ADVANCE | x,y x,y ...".
Usage: fonttools_instances.py FONT WGHT..."""
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def main():
    path = sys.argv[1]
    for w in sys.argv[2:]:
        font = instancer.instantiateVariableFont(TTFont(path), {"wght": float(w)})
        glyf, hmtx = font["glyf"], font["hmtx"]
        for gid, name in enumerate(font.getGlyphOrder()):
            coords, _, _ = glyf[name].getCoordinates(glyf)
            pts = " ".join("%d,%d" % (round(x), round(y)) for x, y in coords)
            print("%s %d %d | %s" % (w, gid, hmtx[name][0], pts))


main()
