"""The vectorised back end's point tables, channel operations and mode
conversions on 4096 x 4096 images.

Runs build/bench/bench_simd twice: pinned to one processor (the CPU reference
on a single worker) and free (the CPU reference on all workers). Prints the
SIMD time over the CPU reference's (goal: at most 0.5 for eval, add,
multiply, overlay, soft_light, brightness, contrast, invert, equalize,
color3dlut and the conversions RGB to L, YCbCr and HSV and CMYK to RGB, at
most 0.67 (1 / 1.5) for the 3x3 SHARPEN and 5x5 BLUR kernel filters, against the single
worker; the all-worker figure is information only: SIMD runs on one thread and
automatic routing prefers it), then the SIMD time over OpenCV's for cv2.LUT,
cv2.add, cv2.min, cv2.filter2D and cv2.cvtColor (to YCrCb and HSV, speed only:
the byte values differ) on the same images (goal: at most 1.0 against OpenCV
on one thread; OpenCV on its own thread count is printed beside it).

The blurs and rank filters (gaussian 2 and 5, box 2, median 3 and 5, max 7)
have the goals 0.67 against the CPU reference on one worker and at most 1.0
against cv2.GaussianBlur, cv2.blur, cv2.medianBlur and cv2.dilate on one
thread.

On "RGBA" it also prints the batch fusions against the same steps run one by
one, single-threaded, as the fused time over theirs (goals: the fused
Multiply-Screen pair at most 0.67 of two SIMD passes and 0.5 of the CPU batch's
fused pair on one worker; a four-operation point run at most 0.33 of four SIMD
passes).
"""
import os
import sys

import cv2
import numpy as np

from _simd_runs import best_ms, pattern, run_driver

one, every = run_driver("bench_simd", "one"), run_driver("bench_simd")
print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
HALF, TWO_THIRDS = 1 / 2, 1 / 1.5
CPU_GOAL = {"eval": HALF, "add": HALF, "multiply": HALF, "overlay": HALF, "soft_light": HALF,
            "brightness": HALF, "contrast": HALF, "invert": HALF, "equalize": HALF,
            "color3dlut": HALF, "sharpen3x3": TWO_THIRDS, "blur5x5": TWO_THIRDS,
            "gaussian2": TWO_THIRDS, "gaussian5": TWO_THIRDS, "box2": TWO_THIRDS,
            "median3": TWO_THIRDS, "median5": TWO_THIRDS, "max7": TWO_THIRDS, "rgb_l": HALF,
            "rgb_ycbcr": HALF, "rgb_hsv": HALF, "cmyk_rgb": HALF}
# Batch fusions: the fused batch over the same steps one by one (two SIMD
# passes, the CPU batch's own fused pair, four SIMD passes), all single-threaded.
FUSION_GOAL = {"fused_vs_two": (TWO_THIRDS, "two simd passes"), "fused_vs_cpu": (HALF, "cpu fused pair"),
               "point_run4": (1 / 3, "four simd passes")}
for key, (fused, other) in one.items():
    if key[0] not in FUSION_GOAL:
        continue
    goal, label = FUSION_GOAL[key[0]]
    ratio = fused / other
    good = ratio <= goal
    ok = ok and good
    print(f"{key[0]:12s} {key[1]:5s} fused {fused:7.2f} ms  {label} {other:7.2f} ms "
          f"(ratio {ratio:4.2f}{'  goal ' if good else '  ABOVE '}{goal:.2f})")
for key, (simd, cpu_one) in one.items():
    if key[0] in FUSION_GOAL:
        continue
    simd_all, cpu_all = every[key]
    simd_ms = min(simd, simd_all)
    ratio = simd_ms / cpu_one
    goal = CPU_GOAL.get(key[0])
    good = goal is None or ratio <= goal
    ok = ok and good
    note = (f"  goal {goal:.2f}" if good else f"  ABOVE {goal:.2f}") if goal else ""
    print(f"{key[0]:11s} {key[1]:5s} simd {simd_ms:7.2f} ms  cpu one worker {cpu_one:7.2f} ms "
          f"(ratio {ratio:4.2f}{note})  all workers {cpu_all:7.2f} ms (ratio {simd_ms / cpu_all:4.2f})")



default_threads = cv2.getNumThreads()
for c, layout in ((1, "L"), (4, "RGBA")):
    a, b = pattern(c, 31), pattern(c, 17)
    lut = np.random.default_rng(5).integers(0, 256, size=(256, 1, c), dtype=np.uint8)
    # Our first kernel row weighs the row below; filter2D's the row above.
    sharpen = np.flipud(np.array([[-2, -2, -2], [-2, 32, -2], [-2, -2, -2]], np.float32) / 16)
    blur = np.ones((5, 5), np.float32)
    blur[1:4, 1:4] = 0
    blur /= 16
    peers = {"eval": lambda: cv2.LUT(a, lut), "add": lambda: cv2.add(a, b),
             "darker": lambda: cv2.min(a, b),
             "sharpen3x3": lambda: cv2.filter2D(a, -1, sharpen),
             "blur5x5": lambda: cv2.filter2D(a, -1, blur)}
    for name, peer in peers.items():
        cv2.setNumThreads(1)
        single = best_ms(peer)
        cv2.setNumThreads(default_threads)
        threaded = best_ms(peer)
        simd_ms = min(one[(name, layout)][0], every[(name, layout)][0])
        ratio = simd_ms / single
        good = ratio <= 1.0
        ok = ok and good
        peer_name = {"eval": "cv2.LUT", "add": "cv2.add", "darker": "cv2.min",
                     "sharpen3x3": "cv2.filter2D 3x3", "blur5x5": "cv2.filter2D 5x5"}[name]
        print(f"{peer_name:16s} {layout:5s} one thread {single:7.2f} ms: simd/peer {ratio:4.2f}"
              f"{'  goal 1.0' if good else '  ABOVE 1.0'};  {default_threads} threads "
              f"{threaded:7.2f} ms: simd/peer {simd_ms / threaded:4.2f}")

FILTER_PEERS = {
    "gaussian2": ("cv2.GaussianBlur", lambda a: cv2.GaussianBlur(a, (0, 0), 2)),
    "gaussian5": ("cv2.GaussianBlur", lambda a: cv2.GaussianBlur(a, (0, 0), 5)),
    "box2": ("cv2.blur", lambda a: cv2.blur(a, (5, 5))),
    "median3": ("cv2.medianBlur", lambda a: cv2.medianBlur(a, 3)),
    "median5": ("cv2.medianBlur", lambda a: cv2.medianBlur(a, 5)),
    "max7": ("cv2.dilate", lambda a: cv2.dilate(a, np.ones((7, 7), np.uint8))),
}
for c, layout in ((1, "L"), (4, "RGBA")):
    a = pattern(c, 31)
    for name, (peer_name, peer) in FILTER_PEERS.items():
        cv2.setNumThreads(1)
        single = best_ms(lambda: peer(a), runs=3)
        cv2.setNumThreads(default_threads)
        simd_ms = min(one[(name, layout)][0], every[(name, layout)][0])
        ratio = simd_ms / single
        good = ratio <= 1.0
        ok = ok and good
        print(f"{name:9s} {layout:5s} vs {peer_name:16s} one thread {single:7.2f} ms: "
              f"simd/peer {ratio:4.2f}{'  goal 1.0' if good else '  ABOVE 1.0'}")
rgb = pattern(3, 31)
for name, code in (("rgb_ycbcr", cv2.COLOR_RGB2YCrCb), ("rgb_hsv", cv2.COLOR_RGB2HSV)):
    cv2.setNumThreads(1)
    single = best_ms(lambda: cv2.cvtColor(rgb, code))
    cv2.setNumThreads(default_threads)
    threaded = best_ms(lambda: cv2.cvtColor(rgb, code))
    simd_ms = min(one[(name, "RGB")][0], every[(name, "RGB")][0])
    ratio = simd_ms / single
    good = ratio <= 1.0
    ok = ok and good
    print(f"cvtColor {name[4:]:6s} one thread {single:7.2f} ms: simd/peer {ratio:4.2f}"
          f"{'  goal 1.0' if good else '  ABOVE 1.0'};  {default_threads} threads "
          f"{threaded:7.2f} ms: simd/peer {simd_ms / threaded:4.2f}")
sys.exit(0 if ok else 1)
