"""Whether enabling the vectorised back end ever slows a pipeline down.

For each operation, the process CPU time (every thread counted: the CPU path
spreads rows over the worker pool, the vectorised kernels run on the calling
thread) of materialising it with "simd" enabled beside "cpu", over the same
with "cpu" alone; best of a few runs, the two sides interleaved. Lower is
better; the goal is at most 1.1 for every row. Where routing declines an
operation for speed, the kernel column shows why: the vectorised kernel
locked in (the CPU disabled and the pipeline pinned to SIMD) over the CPU
path. Images are 4000 x 3000 unless the row says otherwise.

--all adds the rest of the operation families the vectorised back end
admits (the survey behind the routing rule); --one-core runs the same under
taskset on a single processor; --runs N sets the best-of count.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

import _core_parallel as m

Image = m.Image


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def noise(mode, size, seed):
    bands = {"L": 1, "1": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}[mode]
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * bands, dtype=np.uint8).tobytes()
    return Image.frombytes("L" if mode == "1" else mode, size, data).convert(mode) if mode == "1" \
        else Image.frombytes(mode, size, data)


BIG = (4000, 3000)
SOURCES = {}


def src(mode="RGB", size=BIG, seed=1):
    key = (mode, size, seed)
    if key not in SOURCES:
        SOURCES[key] = noise(mode, size, seed)
    return SOURCES[key]


NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = range(6)
FILTER_NAMES = {NEAREST: "nearest", LANCZOS: "lanczos", BILINEAR: "bilinear", BICUBIC: "bicubic",
                BOX: "box", HAMMING: "hamming"}

# The operations the item list names: (row, lazy result).
HEADLINE = [
    ("resize /2 bilinear", lambda: src().resize((2000, 1500), BILINEAR)),
    ("resize /8 bicubic", lambda: src().resize((500, 375), BICUBIC)),
    ("resize x1.5 lanczos 1600x1200", lambda: src(size=(1600, 1200)).resize((2400, 1800), LANCZOS)),
    ("median 5", lambda: src().median_filter(5)),
    ("box blur 2", lambda: src().box_blur(2)),
]


def resize_rows():
    rows = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for f, name in FILTER_NAMES.items():
            rows += [(f"resize /2 {name} {mode}", lambda f=f, mode=mode: src(mode).resize(
                         (2000, 1500), f)),
                     (f"resize /8 {name} {mode}", lambda f=f, mode=mode: src(mode).resize(
                         (500, 375), f)),
                     (f"resize x1.5 {name} {mode} 1600x1200", lambda f=f, mode=mode: src(
                         mode, (1600, 1200)).resize((2400, 1800), f))]
    return rows


def survey_rows():
    table = np.random.default_rng(3).integers(0, 256, 768, dtype=np.uint8).tolist()
    lut = np.random.default_rng(4).uniform(0, 1, 17 * 17 * 17 * 3).tolist()
    rows = resize_rows() + [
        ("reduce 2", lambda: src().reduce(2, None)),
        ("reduce 4", lambda: src().reduce(4, None)),
        ("gaussian blur 2", lambda: src().gaussian_blur(2)),
        ("gaussian blur 5", lambda: src().gaussian_blur(5)),
        ("box blur 5", lambda: src().box_blur(5)),
        ("box blur 2 L", lambda: src("L").box_blur(2)),
        ("median 3", lambda: src().median_filter(3)),
        ("median 5 L", lambda: src("L").median_filter(5)),
        ("min 3", lambda: src().min_filter(3)),
        ("max 7", lambda: src().max_filter(7)),
        ("rank 5 12", lambda: src().rank_filter(5, 12)),
        ("filter SHARPEN", lambda: src().filter_name("SHARPEN")),
        ("filter BLUR", lambda: src().filter_name("BLUR")),
        ("filter FIND_EDGES", lambda: src().filter_name("FIND_EDGES")),
        ("kernel 5x5", lambda: src().kernel_filter([1] * 25, None, 0, (5, 5))),
        ("convert RGB->L", lambda: src().convert("L")),
        ("convert RGB->RGBA", lambda: src().convert("RGBA")),
        ("convert RGBA->RGB", lambda: src("RGBA").convert("RGB")),
        ("convert RGB->YCbCr", lambda: src().convert("YCbCr")),
        ("convert RGB->HSV", lambda: src().convert("HSV")),
        ("convert RGB->CMYK", lambda: src().convert("CMYK")),
        ("convert CMYK->RGB", lambda: src("CMYK").convert("RGB")),
        ("convert L->RGB", lambda: src("L").convert("RGB")),
        ("convert RGB->1", lambda: src().convert("1")),
        ("point table", lambda: src().point(table)),
        ("brightness", lambda: src().enhance_brightness(1.3)),
        ("contrast", lambda: src().enhance_contrast(1.3)),
        ("color", lambda: src().enhance_color(1.3)),
        ("sharpness", lambda: src().enhance_sharpness(1.5)),
        ("color3dlut 17", lambda: src().color3dlut((17, 17, 17), lut, 3, None)),
        ("equalize", lambda: m.ops_equalize(src(), None)),
        ("autocontrast", lambda: m.ops_autocontrast(src(), 2, None)),
        ("posterize", lambda: m.ops_posterize(src(), 3)),
        ("grayscale", lambda: m.ops_grayscale(src())),
        ("chops add", lambda: m.chops_add(src(), src(seed=2), 1.0, 0)),
        ("chops multiply", lambda: m.chops_multiply(src(), src(seed=2))),
        ("chops screen", lambda: m.chops_screen(src(), src(seed=2))),
        ("chops difference", lambda: m.chops_difference(src(), src(seed=2))),
        ("chops overlay", lambda: m.chops_overlay(src(), src(seed=2))),
        ("chops soft light", lambda: m.chops_soft_light(src(), src(seed=2))),
        ("chops invert", lambda: m.chops_invert(src())),
        ("multiply then screen", lambda: m.chops_screen(m.chops_multiply(src(), src(seed=2)),
                                                        src(seed=2))),
        ("blend", lambda: m.image_blend(src(), src(seed=2), 0.3)),
        ("composite L mask", lambda: m.image_composite(src(), src(seed=2), src("L", seed=3))),
        ("alpha composite", lambda: m.image_alpha_composite(src("RGBA"), src("RGBA", seed=2))),
        ("transpose FLIP_LEFT_RIGHT", lambda: src().transpose(0)),
        ("transpose ROTATE_90", lambda: src().transpose(2)),
        ("transpose TRANSPOSE", lambda: src().transpose(5)),
        ("rotate 30 nearest", lambda: src().rotate(30, NEAREST)),
        ("rotate 30 bilinear", lambda: src().rotate(30, BILINEAR)),
        ("rotate 30 bicubic", lambda: src().rotate(30, BICUBIC)),
        ("transform affine bilinear", lambda: src().transform(
            (3000, 2000), 0, (1.1, 0.2, -40, -0.1, 1.2, 30), BILINEAR)),
        ("transform perspective", lambda: src().transform(
            (3000, 2000), 3, (1.1, 0.2, -40, -0.1, 1.2, 30, 1e-5, 2e-5), BILINEAR)),
        ("crop", lambda: src().crop((100, 100, 3900, 2900))),
        ("effect spread", lambda: src().effect_spread(5)),
        ("merge", lambda: m.image_merge("RGB", [Wrap(src("L", seed=s)) for s in (1, 2, 3)])),
        ("gradient", lambda: m.image_linear_gradient("L")),
    ]
    return rows


def pasted():
    im = src().copy()
    im.paste(Wrap(src(size=(3000, 2000), seed=2)), (300, 200), Wrap(src("L", (3000, 2000), 3)))
    return im


def drawn():
    im = src().copy()
    d = m.ImageDraw(im)
    d.rectangle((100, 100, 3800, 2800), (10, 200, 30), None, 1)
    d.ellipse((200, 200, 3700, 2700), (200, 10, 30), (0, 0, 255), 5)
    d.polygon([(0, 0), (3999, 500), (2000, 2999)], (20, 20, 220), None, 1)
    return d.image


EAGER = [("paste with mask", pasted), ("draw", drawn),
         ("unsharp mask", lambda: src().unsharp_mask(2, 150, 3))]


def set_backends(names):
    for n in ("cpu", "simd"):
        (m.enable_backend if n in names else m.disable_backend)(n)


def cpu_ms(make, names, lock=False):
    set_backends(names)
    t0 = time.process_time()
    im = make()
    if lock:
        im = im.lock_active_backend()
    im.load()
    return (time.process_time() - t0) * 1000


def measure(make, runs, kernel):
    """Best CPU ms with the CPU alone, with SIMD beside it, and with SIMD
    locked in (none where it refuses)."""
    best = [1e30, 1e30, 1e30 if kernel else None]
    for _ in range(runs):
        best[0] = min(best[0], cpu_ms(make, {"cpu"}))
        best[1] = min(best[1], cpu_ms(make, {"cpu", "simd"}))
        if best[2] is not None:
            try:
                best[2] = min(best[2], cpu_ms(make, {"simd"}, lock=True))
            except NotImplementedError:
                best[2] = None
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--one-core", action="store_true")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default=None, help="rows whose name contains this text")
    args = ap.parse_args()
    if args.one_core:
        cmd = [sys.executable, __file__, "--runs", str(args.runs)] + (["--all"] if args.all else []) \
            + (["--only", args.only] if args.only else [])
        sys.exit(subprocess.run(["taskset", "-c", str(min(os.sched_getaffinity(0))), *cmd]).returncode)
    rows = HEADLINE + (survey_rows() + EAGER if args.all else [])
    if args.only:
        rows = [r for r in rows if args.only in r[0]]
    print(f"load average {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} processor(s); "
          "CPU time, time of the subject / time of the reference")
    print(f"{'operation':34s} {'cpu alone':>10s} {'simd on/cpu':>12s} {'kernel/cpu':>11s}")
    saved = m.active_backends()
    worst = 0.0
    try:
        for name, make in rows:
            kernel = (name, make) not in EAGER
            cpu, routed, locked = measure(make, args.runs, kernel)
            ratio = routed / cpu
            worst = max(worst, ratio)
            k = f"{locked / cpu:11.2f}" if locked is not None else f"{'-':>11s}"
            flag = "" if ratio <= 1.1 else "  ABOVE 1.1"
            print(f"{name:34s} {cpu:8.1f}ms {ratio:12.2f} {k}{flag}", flush=True)
    finally:
        set_backends(set(saved))
    print(f"worst simd-on / cpu-alone: {worst:.2f} (goal at most 1.1)")
    sys.exit(0 if worst <= 1.1 else 1)


if __name__ == "__main__":
    main()
