"""Prints the outlines of a font's glyphs as fontTools' point pen draws them,
in font units, for the rasterizer tests to scale and render.
Usage: fonttools_outlines.py FONT [STEP]   (every STEP-th glyph, default 1)
First line: "upem cubic" (cubic 1 for CFF outlines). Then one line per glyph
with contours: "name|x,y,on x,y,on ...|x,y,on ..." where on is 1 or 0; each
contour starts at an on-curve point when it has one."""
import sys

from fontTools.pens.recordingPen import RecordingPointPen
from fontTools.ttLib import TTFont


def main():
    font = TTFont(sys.argv[1])
    step = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    glyphs = font.getGlyphSet()
    cubic = "CFF " in font or "CFF2" in font
    print(font["head"].unitsPerEm, int(cubic))
    for name in font.getGlyphOrder()[::step]:
        pen = RecordingPointPen()
        glyphs[name].drawPoints(pen)
        contours, current = [], []
        for op, args, kwargs in pen.value:
            if op == "beginPath":
                current = []
            elif op == "addPoint":
                (x, y), segment = args[0], args[1] if len(args) > 1 else kwargs.get("segmentType")
                current.append((round(x), round(y), 0 if segment is None else 1))
            elif op == "endPath" and current:
                on = [i for i, p in enumerate(current) if p[2]]
                if on:
                    current = current[on[0]:] + current[:on[0]]
                contours.append(current)
        if contours:
            print(name + "|" + "|".join(" ".join(f"{x},{y},{o}" for x, y, o in c) for c in contours))


if __name__ == "__main__":
    main()
