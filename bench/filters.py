"""Filters of a 4096 x 4096 RGBA image against OpenCV, all threads.

Runs build/bench/bench_filters (our CPU entries, all workers) and times the
OpenCV peer of each case on the same size: GaussianBlur with sigma 5 for our
gaussian blur of radius 5 (goal: ratio at most 2), filter2D for the SHARPEN
kernel (at most 1.5) and medianBlur for the 3x3 median (at most 2). Prints
each ratio ours / cv2; the goals are reported, not enforced.
"""
import os
import subprocess

import cv2
import numpy as np

from _timing import best_ms

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_filters")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
ours = dict((name, float(ms)) for name, ms in (line.split() for line in out.splitlines()))

img = np.random.default_rng(5).integers(0, 256, (4096, 4096, 4), dtype=np.uint8)
sharpen = np.array([[-2, -2, -2], [-2, 32, -2], [-2, -2, -2]], np.float32) / 16
peers = {
    "gaussian_5": (lambda: cv2.GaussianBlur(img, (0, 0), 5), 2.0),
    "sharpen_3x3": (lambda: cv2.filter2D(img, -1, sharpen), 1.5),
    "median_3": (lambda: cv2.medianBlur(img, 3), 2.0),
}


print(f"load average: {os.getloadavg()[0]:.1f}; cv2 threads: {cv2.getNumThreads()}")
for name, ms in ours.items():
    run, goal = peers[name]
    peer = best_ms(run)
    ratio = ms / peer
    note = "" if ratio <= goal else f"  (above the {goal} goal)"
    print(f"{name:12s} ours {ms:8.2f} ms  cv2 {peer:8.2f} ms  ratio {ratio:5.2f}{note}")
