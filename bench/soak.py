"""A service that lives for days: a fresh process per back-end set opens,
edits and saves images in a loop (every format, resizes, rotations,
filters, conversions, quantisation, pastes, composites, blends, text,
histograms and one refused request a cycle) and reports its resident
memory, open file descriptors and threads every few hundred cycles. The
growth per 1,000 cycles is the slope of resident memory over the samples
after the warm-up; the goal is that it stays under GOAL_KB per 1,000 cycles
on every set, and that descriptors and threads end where they began.

    python bench/soak.py [--cycles N] [--sets cpu,simd,gpu,gpu+simd] [--every N] [--warmup N]

`make bench` runs a short soak; the long one is the same command with
--cycles 20000. Resident memory is read after a garbage collection and a
return of free heap to the system, so that what is counted is memory held.
"""
import argparse
import ctypes
import gc
import io
import json
import os
import subprocess
import sys

import numpy as np

import _core_parallel as m

GOAL_KB = 256
FORMATS = ("PNG", "JPEG", "WEBP", "GIF", "TIFF", "BMP", "ICO")
FILTERS = ("BLUR", "SHARPEN", "SMOOTH_MORE", "EMBOSS", "DETAIL", "FIND_EDGES", "CONTOUR")


class Wrap:
    """What the Python layer passes for an image argument."""
    def __init__(self, inner):
        self._inner_image = inner


def photo(w, h, seed):
    y, x = np.mgrid[0:h, 0:w]
    noise = np.random.default_rng(seed).integers(0, 24, (h, w, 3))
    rgb = np.stack([x * 255 // (w - 1), y * 255 // (h - 1), (x ^ y) & 0xFF], -1) + noise
    return m.Image.frombytes("RGB", (w, h), np.clip(rgb, 0, 255).astype(np.uint8).tobytes())


def encoded(im, fmt):
    out = io.BytesIO()
    im.save(out, fmt)
    return out.getvalue()


def cycle(i, files, font, logo):
    fmt = FORMATS[i % len(FORMATS)]
    im = m.Image.open(io.BytesIO(files[fmt])).convert("RGB")
    # A filtered rotation costs a software device tenths of a second: one in 25.
    im = im.resize((80 + i % 7, 60), 2).rotate(10 + i % 30, 0 if i % 25 else 3, True)
    im = im.filter_name(FILTERS[i % len(FILTERS)]).gaussian_blur(1.5)
    im = m.image_blend(im, im.transpose(0), 0.3).enhance_contrast(1.2).enhance_color(0.8)
    rgba = im.convert("RGBA")
    rgba.alpha_composite(logo, (3, 4))
    im = m.image_composite(rgba.convert("RGB"), im, im.convert("L"))
    im.paste(Wrap(logo.convert("RGB").resize((12, 9), 1)), (20, 10))
    m.ImageDraw(im).text((4, 4), f"cycle {i}", (255, 255, 0), font)
    im.histogram_with_input()
    out = im.quantize(16) if fmt in ("GIF", "BMP") and i % 2 else im
    back = m.Image.open(io.BytesIO(encoded(out, fmt)))
    back.load()
    try:
        m.Image.open(io.BytesIO(b"not an image at all"))
    except ValueError:
        pass
    return back.size


def sample():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        rss_kb = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    with open("/proc/self/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return rss_kb, len(os.listdir("/proc/self/fd")), threads


def child(sets, cycles, every):
    for name in sets.split("+"):
        m.enable_backend(name)
    src = photo(96, 72, 1)
    files = {fmt: encoded(src, fmt) for fmt in FORMATS}
    font = m.ImageFont.load_default(12)
    logo = photo(24, 18, 2).convert("RGBA")
    for i in range(cycles + 1):
        if i % every == 0:
            print(json.dumps([i, *sample()]), flush=True)
        if i < cycles:
            cycle(i, files, font, logo)


def slope_kb_per_1000(points):
    x = np.array([p[0] for p in points], float)
    y = np.array([p[1] for p in points], float)
    return float(np.polyfit(x, y, 1)[0] * 1000) if len(points) > 1 else 0.0


def run(sets, cycles, every, warmup):
    proc = subprocess.Popen([sys.executable, __file__, "--child", sets, "--cycles", str(cycles),
                             "--every", str(every)], stdout=subprocess.PIPE, text=True)
    points = []
    for line in proc.stdout:
        i, rss, fds, threads = json.loads(line)
        points.append((i, rss, fds, threads))
        print(f"  {sets:9s} cycle {i:6d}: rss {rss / 1024:8.1f} MB, fds {fds:3d}, threads {threads:3d}",
              flush=True)
    if proc.wait() != 0:
        raise SystemExit(f"the {sets} soak failed")
    after = [p for p in points if p[0] >= warmup]
    slope = slope_kb_per_1000(after)
    grew = (after[-1][1] - after[0][1]) / 1024
    ok = slope <= GOAL_KB and after[-1][2:] == after[0][2:]
    print(f"{sets}: {cycles} cycles; after cycle {warmup}: {slope:+.0f} KB per 1,000 cycles "
          f"(goal at most {GOAL_KB}), {grew:+.1f} MB in all; fds {after[0][2]} -> {after[-1][2]}, "
          f"threads {after[0][3]} -> {after[-1][3]}{'' if ok else '  MISSED'}", flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=2500)
    ap.add_argument("--sets", default="cpu,simd,gpu,gpu+simd")
    ap.add_argument("--every", type=int, default=250)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.cycles, a.every)
    if a.warmup + 2 * a.every > a.cycles:
        raise SystemExit("--cycles must leave at least two samples after the warm-up")
    sets = [s for s in a.sets.split(",") if s]
    results = [run(s, a.cycles, a.every, a.warmup) for s in sets]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
