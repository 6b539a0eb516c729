"""The vectorised rotation and affine and perspective transforms on a
4096 x 4096 "RGBA" image: a 30-degree rotation and its inverse map as an
affine transform, nearest and bilinear, and a perspective, nearest.

Runs build/bench/bench_simd_rotate_transform pinned to one processor (the CPU
reference on a single worker). Prints the SIMD time over the CPU reference's
(goal: at most 0.5 for nearest, 0.67 (1 / 1.5) for bilinear), then the SIMD time
over cv2.warpAffine / cv2.warpPerspective on one thread with the same
inverse maps (goal: at most 1.0).
"""
import os
import sys

import cv2
import numpy as np

from _simd_runs import best_ms, pattern, run_driver

one = run_driver("bench_simd_rotate_transform", "one")
print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
for (key, layout), (simd_ms, cpu_one) in one.items():
    goal = 1 / 2 if "nearest" in key else 1 / 1.5
    ratio = simd_ms / cpu_one
    good = ratio <= goal
    ok = ok and good
    print(f"{key:20s} {layout:5s} simd {simd_ms:8.2f} ms  cpu one worker {cpu_one:8.2f} ms "
          f"(ratio {ratio:4.2f}{'  goal ' if good else '  ABOVE '}{goal:.2f})")

# The rotation's inverse map (output -> source) about the centre, 30 degrees.
t = np.radians(30)
c, s = round(np.cos(-t), 15), round(np.sin(-t), 15)
cx = cy = 2048.0
inv = np.array([[c, s, cx - c * cx - s * cy], [-s, c, cy + s * cx - c * cy]])
persp = np.array([[0.9, 0.1, 30], [-0.05, 1.1, 20], [0.00002, 0.00003, 1.0]])
a = np.ascontiguousarray(pattern(4, 31))
flags = cv2.WARP_INVERSE_MAP
peers = {
    "rotate_nearest": ("cv2.warpAffine", lambda: cv2.warpAffine(a, inv, (4096, 4096), flags=flags | cv2.INTER_NEAREST)),
    "rotate_bilinear": ("cv2.warpAffine", lambda: cv2.warpAffine(a, inv, (4096, 4096), flags=flags | cv2.INTER_LINEAR)),
    "affine_nearest": ("cv2.warpAffine", lambda: cv2.warpAffine(a, inv, (4096, 4096), flags=flags | cv2.INTER_NEAREST)),
    "affine_bilinear": ("cv2.warpAffine", lambda: cv2.warpAffine(a, inv, (4096, 4096), flags=flags | cv2.INTER_LINEAR)),
    "perspective_nearest": ("cv2.warpPerspective", lambda: cv2.warpPerspective(a, persp, (4096, 4096), flags=flags | cv2.INTER_NEAREST)),
}
cv2.setNumThreads(1)
for key, (peer_name, peer) in peers.items():
    single = best_ms(peer, runs=3)
    simd_ms = one[(key, "RGBA")][0]
    ratio = simd_ms / single
    print(f"{peer_name:19s} {key:20s} one thread {single:8.2f} ms: simd/peer {ratio:4.2f}"
          f"{'  goal 1.0' if ratio <= 1.0 else '  ABOVE 1.0'}")
sys.exit(0 if ok else 1)
