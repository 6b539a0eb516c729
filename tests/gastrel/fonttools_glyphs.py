"""Prints every glyph of a TrueType font the way the gastrel glyph tests
print their own loads: an integer model over fontTools' glyph records.
Usage: fonttools_glyphs.py FONT X_SCALE Y_SCALE
Lines: "ns GID ends | x,y,on ... | xmin ymin xmax ymax adv" (font units) and
"px GID x,y,on ... | cbox | exact box | adv" (26.6, unhinted)."""
import sys

from fontTools.ttLib import TTFont


def fix_mul(a, b):
    p = a * b
    r = (p + 0x8000 - (1 if p < 0 else 0)) >> 16
    r &= 0xFFFFFFFF
    return r - (1 << 32) if r & 0x80000000 else r


def raw214(v):
    return int(round(v * 16384)) * 4


def matrix(comp):
    if hasattr(comp, "transform"):
        (a, b), (c, d) = comp.transform
        return raw214(a), raw214(c), raw214(b), raw214(d)  # xx, xy, yx, yy
    return 0x10000, 0, 0, 0x10000


def trunc_half(v):
    return v // 2 if v >= 0 else -((-v) // 2)


def muldiv(a, b, c):
    if c == 0:
        mag = 0x7FFFFFFF
    else:
        mag = (abs(a * b) + abs(c) // 2) // abs(c)
    negative = (a < 0) ^ (b < 0) ^ (c < 0)
    return -mag if negative else mag


def exact_box(pts, ends, cbox):
    """Curve extrema of the quadratic contours, from the on-curve box."""
    on = [p for p in pts if p[2]]
    box = [min(p[0] for p in on), min(p[1] for p in on), max(p[0] for p in on), max(p[1] for p in on)] if on else \
        [0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF, -0x7FFFFFFF]
    if box[0] <= cbox[0] and box[1] <= cbox[1] and box[2] >= cbox[2] and box[3] >= cbox[3]:
        return tuple(box)

    def conic(last, ctrl, to):
        for axis in (0, 1):
            box[axis] = min(box[axis], to[axis])
            box[axis + 2] = max(box[axis + 2], to[axis])
        for axis in (0, 1):
            c = ctrl[axis]
            if box[axis] <= c <= box[axis + 2]:
                continue
            y1, y3 = last[axis] - c, to[axis] - c
            v = c + muldiv(y1, y3, y1 + y3)
            box[axis] = min(box[axis], v)
            box[axis + 2] = max(box[axis + 2], v)

    first = 0
    for end in ends:
        contour = pts[first:end + 1]
        first = end + 1
        # Start on an on-curve point; two off-curve points imply one between them.
        k = next((i for i, p in enumerate(contour) if p[2]), None)
        if k is None:
            a, b = contour[-1], contour[0]
            start = (trunc_half(a[0] + b[0]), trunc_half(a[1] + b[1]))
            seq = contour
        else:
            start = contour[k][:2]
            seq = contour[k + 1:] + contour[:k]
        last, ctrl = start, None
        for p in seq + [(start[0], start[1], 1)]:
            if p[2]:
                if ctrl is not None:
                    conic(last, ctrl, p[:2])
                last, ctrl = p[:2], None
            elif ctrl is None:
                ctrl = p[:2]
            else:
                m = (trunc_half(ctrl[0] + p[0]), trunc_half(ctrl[1] + p[1]))
                conic(last, ctrl, m)
                last, ctrl = m, p[:2]
    return tuple(box)


def main():
    font = TTFont(sys.argv[1])
    xs, ys = int(sys.argv[2]), int(sys.argv[3])
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    order = font.getGlyphOrder()

    def load(name, scale):
        """Points (x, y, on) and contour ends, assembled; scaled when asked."""
        g = glyf[name]
        if g.numberOfContours == 0:
            return [], []
        if g.numberOfContours > 0:
            pts = []
            for (x, y), f in zip(g.coordinates, g.flags):
                if scale:
                    x, y = fix_mul(x, xs), fix_mul(y, ys)
                pts.append((x, y, f & 1))
            return pts, list(g.endPtsOfContours)
        pts, ends = [], []
        for comp in g.components:
            sub, sub_ends = load(comp.glyphName, scale)
            xx, xy, yx, yy = matrix(comp)
            moved = [(fix_mul(xy, y) + fix_mul(xx, x), fix_mul(yy, y) + fix_mul(yx, x), on) for x, y, on in sub]
            if hasattr(comp, "firstPt"):
                dx = pts[comp.firstPt][0] - moved[comp.secondPt][0]
                dy = pts[comp.firstPt][1] - moved[comp.secondPt][1]
            elif scale:
                dx, dy = fix_mul(comp.x, xs), fix_mul(comp.y, ys)
            else:
                dx, dy = comp.x, comp.y
            ends += [e + len(pts) for e in sub_ends]
            pts += [(x + dx, y + dy, on) for x, y, on in moved]
        return pts, ends

    def header_pp1(name):
        g = glyf[name]
        return (g.xMin if g.numberOfContours != 0 else 0) - hmtx[name][1]

    def box(pts):
        if not pts:
            return (0, 0, 0, 0)
        return (min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts))

    def text(pts):
        return " ".join("%d,%d,%d" % p for p in pts)

    def ends_of(name):
        return load(name, False)[1]

    for gid, name in enumerate(order):
        g = glyf[name]
        aw, lsb = hmtx[name]
        pts, ends = load(name, False)
        shift = header_pp1(name) if pts else 0
        pts = [(x - shift, y, on) for x, y, on in pts]
        print("ns %d %s | %s | %s %d" % (gid, " ".join(map(str, ends)), text(pts), " ".join(map(str, box(pts))), aw))

        spts, _ = load(name, True)
        p = header_pp1(name)
        advance = fix_mul(aw + p, xs) - fix_mul(p, xs)
        shift = fix_mul(p, xs)
        if g.numberOfContours < 0:
            for comp in g.components:
                if comp.flags & 0x200:
                    cp = header_pp1(comp.glyphName)
                    c1, c2 = fix_mul(cp, xs), fix_mul(cp + hmtx[comp.glyphName][0], xs)
                    advance, shift = c2 - c1, c1
        if not spts:
            print("px %d | 0 0 0 0 | 0 0 0 0 | %d" % (gid, advance))
            continue
        spts = [(x - shift, y, on) for x, y, on in spts]
        cbox = box(spts)
        print("px %d %s | %s | %s | %d" % (gid, text(spts), " ".join(map(str, cbox)),
                                           " ".join(map(str, exact_box(spts, ends_of(name), cbox))), advance))


main()
