"""Resize of a 4096 x 4096 RGBA image against OpenCV's cv2.resize.

Runs build/bench/bench_resize (our CPU Resize entry, alpha-aware "RGBA", all
workers) and times cv2.resize with the matching interpolation on the same
size, all threads. Prints each case's time ratio ours / cv2; the goal is at
most 1.5, reported, not enforced: our arithmetic (22-bit fixed point, support
widened when shrinking, premultiplied alpha) does more work per pixel.
"""
import functools
import os
import subprocess

import cv2
import numpy as np

import _timing

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_resize")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
ours = {}
for line in out.splitlines():
    name, value = line.split()
    ours[name] = float(value)

img = np.random.default_rng(5).integers(0, 256, (4096, 4096, 4), dtype=np.uint8)
inter = {"bilinear": cv2.INTER_LINEAR, "bicubic": cv2.INTER_CUBIC, "lanczos": cv2.INTER_LANCZOS4}


best_ms = functools.partial(_timing.best_ms, runs=3)


print(f"load average: {os.getloadavg()[0]:.1f}; cv2 threads: {cv2.getNumThreads()}")
for name, ms in ours.items():
    filt, side = name.split("_")
    side = int(side)
    peer = best_ms(lambda: cv2.resize(img, (side, side), interpolation=inter[filt]))
    ratio = ms / peer
    note = "" if ratio <= 1.5 else "  (above the 1.5 goal)"
    print(f"{filt:8s} -> {side}^2  ours {ms:9.2f} ms  cv2 {peer:8.2f} ms  ratio {ratio:5.2f}{note}")
