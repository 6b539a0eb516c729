"""The vectorised resize on 4096 x 4096 images: "RGBA" and "RGB" to 1024^2
and 6000^2 with bilinear, bicubic and Lanczos; "F" and "I;16" to 1024^2
with bilinear and Lanczos; a fractional source box of the "RGBA" image.

Runs build/bench/bench_simd_resize pinned to one processor (the CPU reference
on a single worker) and free (all workers). Prints the SIMD time over the CPU
reference's (goal: at most 0.67 (1 / 1.5) against the single worker; the
all-worker figure is information only: routing prefers SIMD, so where it is
above 1 the threaded CPU would have been faster), then the SIMD time over
cv2.resize with INTER_LINEAR, INTER_CUBIC and INTER_LANCZOS4 on one thread
on uint8, float32 and uint16 arrays (goal: at most 1.0, reported, not
enforced: our arithmetic widens the support when shrinking and
premultiplies alpha; OpenCV has no source box).
"""
import os
import sys

import cv2
import numpy as np

from _simd_runs import best_ms, pattern, run_driver

one, every = run_driver("bench_simd_resize", "one"), run_driver("bench_simd_resize")
print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
slower_than_threads = []
for key, (simd, cpu_one) in one.items():
    simd_all, cpu_all = every[key]
    simd_ms = min(simd, simd_all)
    ratio = simd_ms / cpu_one
    good = ratio <= 1 / 1.5
    ok = ok and good
    if cpu_all < simd_ms:
        slower_than_threads.append(f"{key[0]} {key[1]}")
    print(f"{key[0]:14s} {key[1]:5s} simd {simd_ms:8.2f} ms  cpu one worker {cpu_one:8.2f} ms "
          f"(ratio {ratio:4.2f}{'  goal 0.67' if good else '  ABOVE 0.67'})  all workers {cpu_all:8.2f} ms "
          f"(ratio {simd_ms / cpu_all:4.2f})")

inter = {"bilinear": cv2.INTER_LINEAR, "bicubic": cv2.INTER_CUBIC, "lanczos": cv2.INTER_LANCZOS4}
cv2.setNumThreads(1)
i = np.arange(4096 * 4096, dtype=np.uint64)
arrays = {"RGBA": pattern(4, 31), "RGB": pattern(3, 31),
          "F": (((i * 31 + (i >> 13)) % 1000).astype(np.float32) * np.float32(0.37)
                - np.float32(50)).reshape(4096, 4096),
          "I;16": ((i * 131 + (i >> 12)) & 0xFFFF).astype(np.uint16).reshape(4096, 4096)}
for layout, a in arrays.items():
    for key in [k for k in one if k[1] == layout and not k[0].startswith("box")]:
        filt, side = key[0].split("_")
        side = int(side)
        peer = best_ms(lambda: cv2.resize(a, (side, side), interpolation=inter[filt]), runs=2)
        simd_ms = min(one[key][0], every[key][0])
        ratio = simd_ms / peer
        print(f"cv2.resize {key[0]:14s} {layout:5s} one thread {peer:8.2f} ms: simd/peer {ratio:5.2f}"
              f"{'  goal 1.0' if ratio <= 1.0 else '  above the 1.0 goal'}")
if slower_than_threads:
    print("the CPU reference on all workers is faster than SIMD for: " + ", ".join(slower_than_threads))
sys.exit(0 if ok else 1)
