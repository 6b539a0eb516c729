"""The vectorised byte movers on 4096 x 4096 "L" and "RGBA" images: the right
-angle transposes, flip, mirror, a strided crop and an offset.

Runs build/bench/bench_simd_geometry twice: pinned to one processor (the CPU
reference on a single worker) and free (the CPU reference on all workers).
Prints the SIMD time over the CPU reference's (goal: at most 0.5 against
the single worker; the all-worker figure is information only), then the SIMD
time over OpenCV's for cv2.transpose, cv2.rotate and cv2.flip on the same
images (goal: at most 1.0 against OpenCV on one thread; OpenCV on its own
thread count is printed beside it).
"""
import os
import sys

import cv2
import numpy as np

from _simd_runs import best_ms, pattern, run_driver

one, every = run_driver("bench_simd_geometry", "one"), run_driver("bench_simd_geometry")
print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
for key, (simd, cpu_one) in one.items():
    simd_all, cpu_all = every[key]
    simd_ms = min(simd, simd_all)
    ratio = simd_ms / cpu_one
    good = ratio <= 0.5
    ok = ok and good
    print(f"{key[0]:11s} {key[1]:5s} simd {simd_ms:7.2f} ms  cpu one worker {cpu_one:7.2f} ms "
          f"(ratio {ratio:4.2f}{'  goal 0.5' if good else '  ABOVE 0.5'})  all workers {cpu_all:7.2f} ms "
          f"(ratio {simd_ms / cpu_all:4.2f})")



default_threads = cv2.getNumThreads()
for c, layout in ((1, "L"), (4, "RGBA")):
    a = pattern(c, 31)
    peers = {
        "rotate_90": ("cv2.rotate", lambda: cv2.rotate(a, cv2.ROTATE_90_COUNTERCLOCKWISE)),
        "rotate_180": ("cv2.rotate", lambda: cv2.rotate(a, cv2.ROTATE_180)),
        "rotate_270": ("cv2.rotate", lambda: cv2.rotate(a, cv2.ROTATE_90_CLOCKWISE)),
        "transpose": ("cv2.transpose", lambda: cv2.transpose(a)),
        "flip": ("cv2.flip", lambda: cv2.flip(a, 0)),
        "mirror": ("cv2.flip", lambda: cv2.flip(a, 1)),
    }
    for name, (peer_name, peer) in peers.items():
        cv2.setNumThreads(1)
        single = best_ms(peer)
        cv2.setNumThreads(default_threads)
        threaded = best_ms(peer)
        simd_ms = min(one[(name, layout)][0], every[(name, layout)][0])
        ratio = simd_ms / single
        good = ratio <= 1.0
        ok = ok and good
        print(f"{peer_name:13s} {name:10s} {layout:5s} one thread {single:7.2f} ms: simd/peer "
              f"{ratio:4.2f}{'  goal 1.0' if good else '  ABOVE 1.0'};  {default_threads} threads "
              f"{threaded:7.2f} ms: simd/peer {simd_ms / threaded:4.2f}")
sys.exit(0 if ok else 1)
