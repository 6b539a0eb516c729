"""Drawing 10,000 random shapes on a 4096 x 4096 RGBA image as one drawing run
against OpenCV drawing the same shapes on a copy of the same array, one thread
each, timed as thread CPU time: lines of width 1 and 5, filled rectangles and outlines of width 3,
filled ellipses and outlines of width 1, filled polygons, boxes up to 256 px.
Each ratio of the CPU reference (our time over OpenCV's, the image copy
included on both sides) must be at most 2. The SIMD back end draws the same
runs too: its time over the CPU reference's (goal 0.67, 1 / 1.5) and over
OpenCV's (goal 1.0) are printed beside them.

Then the same shapes from Python: a loop of ImageDraw method calls and
load() against the same loop of cv2 calls on a numpy copy, both timed as
process CPU time, so work that the worker pool does for us counts too;
each ratio must be at most 2 too.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import _core_parallel as m

cv2.setNumThreads(1)
build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_draw")
SIZE, COUNT, RUNS = 4096, 10000, 3
rng = random.Random(53)


def boxes():
    out = []
    for _ in range(COUNT):
        x0, y0 = rng.randrange(SIZE - 256), rng.randrange(SIZE - 256)
        out.append((x0, y0, x0 + rng.randrange(1, 256), y0 + rng.randrange(1, 256)))
    return out


runs = {
    "line_w1": [("line", b, 0, 1) for b in boxes()],
    "line_w5": [("line", b, 0, 5) for b in boxes()],
    "rect_fill": [("rect", b, 1, 1) for b in boxes()],
    "rect_w3": [("rect", b, 0, 3) for b in boxes()],
    "ellipse_fill": [("ellipse", b, 1, 1) for b in boxes()],
    "ellipse_w1": [("ellipse", b, 0, 1) for b in boxes()],
    "poly_fill": [("poly", b, 1, 1) for b in boxes()],
}
NATIVE_ONLY = {"poly_fill"}  # drawn by bench_draw only; the Python loops skip it

# "--keep FILE" writes the shapes to FILE and leaves it there, for a
# profiler to run bench_draw on; otherwise they go to a temporary file.
keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv[1:-1] else None
with (open(keep, "w") if keep else tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)) as f:
    for name, shapes in runs.items():
        f.write(f"run {name}\n")
        for kind, (x0, y0, x1, y1), fill, width in shapes:
            f.write(f"{kind} {x0} {y0} {x1} {y1} {fill} {width}\n")
    path = f.name


def run_ours():
    """{run: (CPU reference ms, SIMD ms)}"""
    out = subprocess.run([exe, path], check=True, capture_output=True, text=True).stdout
    return {name: (float(cpu), float(simd))
            for name, cpu, simd in (line.split() for line in out.splitlines())}


def poly_points(x0, y0, x1, y1):
    """The polygon bench_draw derives from a box."""
    w, h = x1 - x0, y1 - y0
    return [(x0, y0), (x1, y0 + h // 3), (x0 + w // 2, y1), (x0 + w // 4, y0 + h // 2), (x0, y1)]


base = np.zeros((SIZE, SIZE, 4), np.uint8)
colour = (0xC0, 0x60, 0x30, 0xFF)


def peer(shapes):
    img = base.copy()
    for kind, (x0, y0, x1, y1), fill, width in shapes:
        if kind == "line":
            cv2.line(img, (x0, y0), (x1, y1), colour, width, cv2.LINE_8)
        elif kind == "rect":
            cv2.rectangle(img, (x0, y0), (x1, y1), colour, -1 if fill else width, cv2.LINE_8)
        elif kind == "poly":
            cv2.fillPoly(img, [np.array(poly_points(x0, y0, x1, y1), np.int32)], colour, cv2.LINE_8)
        else:
            centre = ((x0 + x1) // 2, (y0 + y1) // 2)
            axes = ((x1 - x0) // 2, (y1 - y0) // 2)
            cv2.ellipse(img, centre, axes, 0, 0, 360, colour, -1 if fill else width, cv2.LINE_8)


def time_peer(shapes):
    best = 1e30
    for _ in range(RUNS):
        t0 = time.thread_time()
        peer(shapes)
        best = min(best, (time.thread_time() - t0) * 1000)
    return best


# Ours and the peer take turns, so a change in the machine's load meets both.
ours = {name: 1e30 for name in runs}
simd = dict(ours)
theirs = dict(ours)
try:
    for _ in range(3):
        for name, (ms, vec) in run_ours().items():
            ours[name] = min(ours[name], ms)
            simd[name] = min(simd[name], vec)
        for name, shapes in runs.items():
            theirs[name] = min(theirs[name], time_peer(shapes))
finally:
    if not keep:
        os.unlink(path)

# ---- the Python loops -------------------------------------------------------------

source = m.Image.new("RGBA", (SIZE, SIZE), 0)


def python_ours(shapes):
    d = m.ImageDraw(source)
    line, rectangle, ellipse = d.line, d.rectangle, d.ellipse
    for kind, box, fill, width in shapes:
        if kind == "line":
            line(box, colour, width)
        elif kind == "rect":
            rectangle(box, colour, None, 1) if fill else rectangle(box, None, colour, width)
        else:
            ellipse(box, colour, None, 1) if fill else ellipse(box, None, colour, width)
    d.image.load()


def best_cpu(fn, shapes):
    best = 1e30
    for _ in range(RUNS):
        t0 = time.process_time()
        fn(shapes)
        best = min(best, (time.process_time() - t0) * 1000)
    return best


py_ours = {name: 1e30 for name in runs if name not in NATIVE_ONLY}
py_theirs = dict(py_ours)
for _ in range(2):
    for name, shapes in runs.items():
        if name in NATIVE_ONLY:
            continue
        py_ours[name] = min(py_ours[name], best_cpu(python_ours, shapes))
        py_theirs[name] = min(py_theirs[name], best_cpu(peer, shapes))

ok = True
print(f"load average: {os.getloadavg()[0]:.1f}")
for label, mine, peers in (("", ours, theirs), ("py ", py_ours, py_theirs)):
    for name in mine:
        best = peers[name]
        ratio = mine[name] / best
        good = ratio <= 2
        ok = ok and good
        print(f"{label + name:16s} ours {mine[name]:8.2f} ms  OpenCV {best:8.2f} ms  ratio {ratio:5.2f}"
              + ("" if good else "  ABOVE 2"))
for name in runs:
    vs_cpu = simd[name] / ours[name]
    vs_peer = simd[name] / theirs[name]
    print(f"simd {name:11s} {simd[name]:8.2f} ms  CPU reference {ours[name]:8.2f} ms  "
          f"ratio {vs_cpu:5.2f}{'' if vs_cpu <= 1 / 1.5 else ' (goal 0.67)'}  "
          f"OpenCV ratio {vs_peer:5.2f}{'' if vs_peer <= 1.0 else ' (goal 1.0)'}")
sys.exit(0 if ok else 1)
