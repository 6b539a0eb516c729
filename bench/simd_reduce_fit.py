"""The vectorised reduce, thumbnail, contain, fit and pad.

Runs build/bench/bench_simd_reduce_fit pinned to one processor (the CPU
reference on a single worker) and free (all workers). The vectorised reduce
splits large images into row bands over the workers, so its one-thread
figure is the pinned run's; the free run is printed for information. Prints the SIMD
time over the CPU reference's: goal at most 0.5 for the 4096 x 4096
"RGB" and "RGBA" reductions by 2, 3 and 4, at most 0.67 (1 / 1.5) for the 4000 x 3000
thumbnail, contain, fit and pad. Then the reductions' SIMD time over
cv2.resize with INTER_AREA on one thread (goal: at most 1.0; reported, not
enforced: our "RGBA" averages are alpha-weighted, OpenCV's are not).
"""
import os
import sys

import cv2
import numpy as np

from _simd_runs import best_ms, pattern, run_driver

one, every = run_driver("bench_simd_reduce_fit", "one"), run_driver("bench_simd_reduce_fit")
print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
for key, (simd, cpu_one) in one.items():
    simd_all, cpu_all = every[key]
    simd_ms = simd
    goal = 1 / 2 if key[0].startswith("reduce") else 1 / 1.5
    ratio = simd_ms / cpu_one
    good = ratio <= goal
    ok = ok and good
    print(f"{key[0]:14s} {key[1]:5s} simd {simd_ms:8.2f} ms  cpu one worker {cpu_one:8.2f} ms "
          f"(ratio {ratio:4.2f}{f'  goal {goal:.2f}' if good else f'  ABOVE {goal:.2f}'})  "
          f"all workers {cpu_all:8.2f} ms, simd {simd_all:8.2f} ms")

cv2.setNumThreads(1)
arrays = {"RGB": pattern(3, 31), "RGBA": pattern(4, 31)}
for (name, layout), (simd, _) in one.items():
    if not name.startswith("reduce"):
        continue
    f = int(name.split("_")[1])
    side = -(-4096 // f)
    a = arrays[layout]
    peer = best_ms(lambda: cv2.resize(a, (side, side), interpolation=cv2.INTER_AREA), runs=3)
    simd_ms = simd
    ratio = simd_ms / peer
    print(f"cv2.resize INTER_AREA {name:9s} {layout:5s} one thread {peer:8.2f} ms: simd/peer "
          f"{ratio:5.2f}{'  goal 1.0' if ratio <= 1.0 else '  above the 1.0 goal'}")
sys.exit(0 if ok else 1)
