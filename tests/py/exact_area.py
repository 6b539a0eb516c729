"""An exact-area reference rasterizer for glyph outlines, independent of the
engine under test: fontTools draws the outline (it only parses), the curves
are flattened far below a 1/255 error, and every pixel gets the area of the
outline inside it, from the signed area each edge sweeps to its right."""
import math

import numpy as np
from fontTools.pens.basePen import BasePen

# Flattening tolerance in pixels: the largest distance between a curve and
# its chords.
TOLERANCE = 0.002


class SegmentPen(BasePen):
    """Collects an outline as closed polygons in pixels (y up), scaled by
    `scale` from font units, with curves flattened."""

    def __init__(self, glyph_set, scale):
        super().__init__(glyph_set)
        self.scale = scale
        self.contours = []
        self.current = None

    def _p(self, pt):
        return (pt[0] * self.scale, pt[1] * self.scale)

    def _moveTo(self, pt):
        self.current = [self._p(pt)]
        self.contours.append(self.current)

    def _lineTo(self, pt):
        self.current.append(self._p(pt))

    def _qCurveToOne(self, pt1, pt2):
        p0 = self.current[-1]
        p1, p2 = self._p(pt1), self._p(pt2)
        dev = math.hypot(p0[0] - 2 * p1[0] + p2[0], p0[1] - 2 * p1[1] + p2[1])
        n = max(1, math.ceil(math.sqrt(dev / (4 * TOLERANCE))))
        for i in range(1, n + 1):
            t = i / n
            u = 1 - t
            self.current.append((u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
                                 u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]))

    def _curveToOne(self, pt1, pt2, pt3):
        p0 = self.current[-1]
        p1, p2, p3 = self._p(pt1), self._p(pt2), self._p(pt3)
        dev = max(math.hypot(p0[0] - 2 * p1[0] + p2[0], p0[1] - 2 * p1[1] + p2[1]),
                  math.hypot(p1[0] - 2 * p2[0] + p3[0], p1[1] - 2 * p2[1] + p3[1]))
        n = max(1, math.ceil(math.sqrt(3 * dev / (4 * TOLERANCE))))
        for i in range(1, n + 1):
            t = i / n
            u = 1 - t
            a, b, c, d = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
            self.current.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0],
                                 a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))

    def _closePath(self):
        self.current = None

    _endPath = _closePath


def edges_of(contours):
    for poly in contours:
        for i in range(len(poly)):
            yield poly[i], poly[(i + 1) % len(poly)]


def coverage(contours):
    """(left, top, grid): grid[row, col] is the area of the non-zero fill in
    the pixel whose lower-left corner is (left + col, top - row - 1), 0 to 1.
    Where contours overlap the winding is clamped to one, as the engine does;
    the fonts tested keep their contours apart."""
    points = [p for poly in contours for p in poly]
    if not points:
        return 0, 0, np.zeros((0, 0))
    left = math.floor(min(p[0] for p in points))
    bottom = math.floor(min(p[1] for p in points))
    right = math.ceil(max(p[0] for p in points))
    top = math.ceil(max(p[1] for p in points))
    w, h = right - left + 1, top - bottom
    area = np.zeros((h, w + 1))
    cover = np.zeros((h, w + 1))
    for (x0, y0), (x1, y1) in edges_of(contours):
        if y0 == y1:
            continue
        sign = 1.0 if y1 > y0 else -1.0
        (xa, ya), (xb, yb) = ((x0, y0), (x1, y1)) if y0 < y1 else ((x1, y1), (x0, y0))
        xa, xb, ya, yb = xa - left, xb - left, ya - bottom, yb - bottom
        dxdy = (xb - xa) / (yb - ya)
        row = int(math.floor(ya))
        while row < yb and row < h:
            lo, hi = max(ya, row), min(yb, row + 1)
            if hi > lo:
                # Cut the row's piece where it crosses whole columns.
                xl, xh = xa + (lo - ya) * dxdy, xa + (hi - ya) * dxdy
                cuts = [lo, hi]
                c0, c1 = sorted((xl, xh))
                for k in range(int(math.floor(c0)) + 1, int(math.ceil(c1))):
                    if dxdy != 0:
                        y = ya + (k - xa) / dxdy
                        if lo < y < hi:
                            cuts.append(y)
                cuts.sort()
                for s, e in zip(cuts, cuts[1:]):
                    dy = e - s
                    if dy <= 0:
                        continue
                    xm = xa + ((s + e) / 2 - ya) * dxdy
                    col = min(max(int(math.floor(xm)), 0), w - 1)
                    area[row, col] += sign * dy * (col + 1 - xm)
                    cover[row, col + 1] += sign * dy
            row += 1
    winding = area + np.cumsum(cover, axis=1)
    grid = np.minimum(np.abs(winding[:, :w]), 1.0)[::-1]
    return left, top, grid


def reference_mask(glyph, glyph_set, scale):
    """The exact coverage of a fontTools glyph at `scale` pixels per unit."""
    pen = SegmentPen(glyph_set, scale)
    glyph.draw(pen)
    return coverage(pen.contours)


def aligned(a, b):
    """Two (left, top, grid) masks on their common pixel frame."""
    (la, ta, ga), (lb, tb, gb) = a, b
    if ga.size == 0 and gb.size == 0:
        return np.zeros((0, 0)), np.zeros((0, 0))
    boxes = [(l, t, g) for l, t, g in (a, b) if g.size]
    left = min(l for l, _, _ in boxes)
    top = max(t for _, t, _ in boxes)
    right = max(l + g.shape[1] for l, _, g in boxes)
    bottom = min(t - g.shape[0] for _, t, g in boxes)
    out = []
    for l, t, g in (a, b):
        frame = np.zeros((top - bottom, right - left))
        if g.size:
            frame[top - t:top - t + g.shape[0], l - left:l - left + g.shape[1]] = g
        out.append(frame)
    return out[0], out[1]
