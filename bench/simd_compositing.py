"""Alpha composite and sharpness on 4096 x 4096 "RGBA", the Mandelbrot
generator at 1024 x 1024 with quality 256, merge and band extraction on the
vectorised back end.

Runs build/bench/bench_simd_compositing pinned to one processor, so the CPU
reference runs on a single worker, and prints the SIMD time over the CPU
reference's (goal: at most 0.5 for alpha composite and sharpness, 0.67 (1 / 1.5)
for the Mandelbrot set), then the SIMD time over OpenCV's for cv2.merge and
cv2.extractChannel under cv2.setNumThreads(1) on the same planes (goal: at
most 1.0).
"""
import os
import sys

import cv2

from _simd_runs import best_ms, pattern, run_driver

rows = run_driver("bench_simd_compositing", "one")

print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
GOALS = {"alpha_composite": 1 / 2, "alpha_composite_layered": 1 / 2, "sharpness_2": 1 / 2,
         "sharpness_0.5": 1 / 2, "mandelbrot": 1 / 1.5}
for (name, layout), (simd, cpu) in rows.items():
    if name not in GOALS:
        continue
    ratio = simd / cpu
    good = ratio <= GOALS[name]
    ok = ok and good
    print(f"{name:24s} {layout:5s} simd {simd:8.2f} ms  cpu one worker {cpu:8.2f} ms "
          f"(ratio {ratio:4.2f}{'  goal ' if good else '  ABOVE '}{GOALS[name]:.2f})")


cv2.setNumThreads(1)
for n, layout in ((3, "RGB"), (4, "RGBA")):
    planes = [pattern(1, 7 + i)[..., 0] for i in range(n)]
    merged = cv2.merge(planes)
    peers = {"merge": ("cv2.merge", lambda: cv2.merge(planes)),
             "extract": ("cv2.extractChannel", lambda: cv2.extractChannel(merged, 1))}
    for name, (peer_name, peer) in peers.items():
        single = best_ms(peer)
        simd = rows[(name, layout)][0]
        ratio = simd / single
        good = ratio <= 1.0
        print(f"{peer_name:18s} {layout:5s} one thread {single:7.2f} ms  simd {simd:7.2f} ms: "
              f"simd/peer {ratio:4.2f}{'  goal 1.0' if good else '  ABOVE 1.0 (goal)'}")
sys.exit(0 if ok else 1)
