"""Prints unscaled CFF/CFF2 outlines the way the gastrel CFF peer test does:
one line per glyph with the contour ends, the points (x, y, on-curve) and
the exact 16.16 coordinates, after dropping closing duplicates and
contours that are a lone moveto.

usage: fonttools_cff.py FONT FACE STEP [AXIS=VALUE ...]
"""
import sys

from fontTools.pens.recordingPen import RecordingPen
from fontTools.ttLib import TTFont


def fixed(v):
    # 16.16 value of a coordinate; the decoder's sums are exact for the
    # integer and 1/65536 operands real fonts carry.
    return int(round(v * 65536))


def glyph_line(rec):
    contours, cur = [], None
    pos = (0, 0)
    for op, args in rec.value:
        if op == "moveTo":
            if cur is not None:
                contours.append(cur)
            cur = [(args[0], True)]
        elif op == "lineTo":
            if cur is None:
                cur = [(pos, True)]
            cur.append((args[0], True))
        elif op == "curveTo":
            if cur is None:
                cur = [(pos, True)]
            cur += [(args[0], False), (args[1], False), (args[2], True)]
        elif op in ("closePath", "endPath"):
            if cur is not None:
                contours.append(cur)
            cur = None
        if args:
            pos = args[-1]
    if cur is not None:
        contours.append(cur)
    pts, ends = [], []
    for c in contours:
        fx = [(fixed(p[0]), fixed(p[1]), on) for p, on in c]
        if len(fx) >= 2 and (fx[-1][0] >> 16, fx[-1][1] >> 16) == (fx[0][0] >> 16, fx[0][1] >> 16):
            fx.pop()
        if len(fx) == 1:
            continue
        pts += fx
        ends.append(len(pts) - 1)
    return "ends=%s pts=%s" % (
        ",".join(map(str, ends)),
        " ".join("%d,%d,%d" % (x, y, 1 if on else 0) for x, y, on in pts),
    )


def main():
    path, face, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    loc = dict(a.split("=") for a in sys.argv[4:])
    loc = {k: float(v) for k, v in loc.items()}
    font = TTFont(path, fontNumber=face, lazy=True)
    gs = font.getGlyphSet(location=loc or None, normalized=False)
    order = font.getGlyphOrder()
    for gid in range(0, len(order), step):
        rec = RecordingPen()
        gs[order[gid]].draw(rec)
        print(gid, glyph_line(rec))


main()
