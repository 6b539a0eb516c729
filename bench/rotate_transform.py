"""Rotation and affine sampling of a 4096 x 4096 RGBA image against OpenCV.

Runs build/bench/bench_rotate_transform (our CPU Rotate entry, 30 degrees,
bilinear; our CPU Transform entry, nearest affine) and times cv2.warpAffine
with INTER_LINEAR and INTER_NEAREST on the same inverse maps, all threads.
Prints each time ratio ours / cv2, for information: our interpolating
rotation is serial double-precision arithmetic by design.
"""
import functools
import math
import os
import subprocess

import cv2
import numpy as np

import _timing

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_rotate_transform")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
ours = dict((name, float(ms)) for name, ms in (line.split() for line in out.splitlines()))

W = H = 4096
img = np.random.default_rng(5).integers(0, 256, (H, W, 4), dtype=np.uint8)


best_ms = functools.partial(_timing.best_ms, runs=3)


# Inverse maps (output pixel -> source position), as our entries use them.
theta = -math.radians(30)
c, s = math.cos(theta), math.sin(theta)
rotate_map = np.array([[c, s, W / 2 - c * W / 2 - s * H / 2],
                       [-s, c, H / 2 + s * W / 2 - c * H / 2]])
t, k = math.radians(30), 1.1
affine_map = np.array([[k * math.cos(t), k * math.sin(t), -800],
                       [-k * math.sin(t), k * math.cos(t), 1600]])
flags = cv2.WARP_INVERSE_MAP
peers = {
    "rotate_bilinear": lambda: cv2.warpAffine(img, rotate_map, (W, H), flags=cv2.INTER_LINEAR | flags),
    "affine_nearest": lambda: cv2.warpAffine(img, affine_map, (W, H), flags=cv2.INTER_NEAREST | flags),
}
print(f"load average: {os.getloadavg()[0]:.1f}; cv2 threads: {cv2.getNumThreads()}")
for name, ms in ours.items():
    peer = best_ms(peers[name])
    print(f"{name:16s} ours {ms:9.2f} ms  cv2.warpAffine {peer:8.2f} ms  ratio {ms / peer:6.2f}")
