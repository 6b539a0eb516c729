"""fontTools' reading of a raw CPAL or COLR table, one fact per line, with
values in the units the engine stores (16.16 positions, raw F2DOT14 alpha).
Usage: fonttools_colr.py cpal|colr0|colr1 TABLE_FILE"""
import sys

from fontTools.ttLib import TTFont, newTable

GLYPHS = [f"g{i}" for i in range(64)]
font = TTFont()
font.setGlyphOrder(GLYPHS)
gid = {g: i for i, g in enumerate(GLYPHS)}


def f2(v):
    return round(v * 16384)


def angle(deg):
    return round(deg / 180 * 16384) * 4


def biased_angle(deg):
    # fontTools shows sweep angles with the file's bias of one half-turn removed
    return round((deg / 180 - 1.0) * 16384) * 4


def fixed(v):
    return round(v * 65536)


def line_text(cl, var):
    s = f"line({int(cl.Extend)}" + (",var" if var else "")
    for st in cl.ColorStop:
        s += f";{f2(st.StopOffset) * 4},{st.PaletteIndex},{f2(st.Alpha)}"
        if var:
            s += f",v{st.VarIndexBase}"
    return s + ")"


def paint_lines(colr, p, depth, out):
    pad = "  " * depth
    f = p.Format
    kids = []
    if f == 1:
        kids = colr.LayerList.Paint[p.FirstLayerIndex:p.FirstLayerIndex + p.NumLayers]
        text = f"ColrLayers {p.NumLayers}"
    elif f == 2:
        text = f"Solid {p.PaletteIndex} {f2(p.Alpha)}"
    elif f in (4, 5):
        pts = " ".join(str(v << 16) for v in (p.x0, p.y0, p.x1, p.y1, p.x2, p.y2))
        var = f" v{p.VarIndexBase}" if f == 5 else ""
        text = f"LinearGradient {pts}{var} {line_text(p.ColorLine, f == 5)}"
    elif f == 6:
        vals = " ".join(str(v << 16) for v in (p.x0, p.y0, p.r0, p.x1, p.y1, p.r1))
        text = f"RadialGradient {vals} {line_text(p.ColorLine, False)}"
    elif f == 8:
        text = (f"SweepGradient {p.centerX << 16} {p.centerY << 16} {biased_angle(p.startAngle)} {biased_angle(p.endAngle)} "
                f"{line_text(p.ColorLine, False)}")
    elif f == 10:
        kids = [p.Paint]
        text = f"Glyph {gid[p.Glyph]}"
    elif f == 11:
        text = f"ColrGlyph {gid[p.Glyph]}"
    elif f == 12:
        t = p.Transform
        text = "Transform " + " ".join(str(fixed(v)) for v in (t.xx, t.yx, t.xy, t.yy, t.dx, t.dy))
        kids = [p.Paint]
    elif f == 14:
        text = f"Translate {p.dx << 16} {p.dy << 16}"
        kids = [p.Paint]
    elif f in (16, 18, 20, 22):
        sx = f2(p.scaleX if f < 20 else p.scale) * 4
        sy = f2(p.scaleY if f < 20 else p.scale) * 4
        cx, cy = (p.centerX << 16, p.centerY << 16) if f in (18, 22) else (0, 0)
        text = f"Scale {sx} {sy} {cx} {cy}"
        kids = [p.Paint]
    elif f in (24, 26):
        cx, cy = (p.centerX << 16, p.centerY << 16) if f == 26 else (0, 0)
        text = f"Rotate {angle(p.angle)} {cx} {cy}"
        kids = [p.Paint]
    elif f in (28, 30):
        cx, cy = (p.centerX << 16, p.centerY << 16) if f == 30 else (0, 0)
        text = f"Skew {angle(p.xSkewAngle)} {angle(p.ySkewAngle)} {cx} {cy}"
        kids = [p.Paint]
    elif f == 32:
        text = f"Composite {int(p.CompositeMode)}"
        kids = [p.SourcePaint, p.BackdropPaint]
    else:
        text = f"Unsupported {f}"
    out.append(pad + text)
    for k in kids:
        paint_lines(colr, k, depth + 1, out)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    out = []
    if kind == "cpal":
        t = newTable("CPAL")
        t.decompile(data, font)
        for i, pal in enumerate(t.palettes):
            out.append(f"palette {i}:" + "".join(f" {c.blue},{c.green},{c.red},{c.alpha}" for c in pal))
        if t.version == 1:
            out.append("types:" + "".join(f" {v}" for v in t.paletteTypes))
            out.append("labels:" + "".join(f" {v}" for v in t.paletteLabels))
            out.append("entry labels:" + "".join(f" {v}" for v in t.paletteEntryLabels))
        out.append("current:" + "".join(f" {c.blue},{c.green},{c.red},{c.alpha}" for c in t.palettes[0]))
    elif kind == "colr0":
        t = newTable("COLR")
        t.decompile(data, font)
        for g in sorted(t.ColorLayers, key=gid.get):
            out.append(f"base {gid[g]}:" + "".join(f" {gid[l.name]},{l.colorID}" for l in t.ColorLayers[g]))
    else:
        t = newTable("COLR")
        t.decompile(data, font)
        colr = t.table
        for rec in sorted(colr.BaseGlyphList.BaseGlyphPaintRecord, key=lambda r: gid[r.BaseGlyph]):
            out.append(f"root {gid[rec.BaseGlyph]}")
            paint_lines(colr, rec.Paint, 1, out)
        for g in sorted(colr.ClipList.clips, key=gid.get):
            b = colr.ClipList.clips[g]
            var = f" v{b.VarIndexBase}" if b.Format == 2 else ""
            out.append(f"clip {gid[g]}: {b.xMin} {b.yMin} {b.xMax} {b.yMax}{var}")
        store = colr.VarStore
        out.append(f"store: {len(store.VarRegionList.Region)} regions, {len(store.VarData)} blocks")
    print("\n".join(out))


main()
