"""Alpha composite and sharpness on 4096 x 4096 "RGBA", the Mandelbrot
generator at 1024 x 1024 with quality 256, merge and band extraction on the
vectorised back end.

Runs build/bench/bench_simd_compositing pinned to one processor, so the CPU
reference runs on a single worker, and prints the CPU reference's time over
the SIMD time (goal: at least 2 for alpha composite and sharpness, 1.5 for the
Mandelbrot set), then the SIMD time over OpenCV's for cv2.merge and
cv2.extractChannel under cv2.setNumThreads(1) on the same planes (goal: at
most 1.0).
"""
import os
import subprocess
import sys
import time

import cv2
import numpy as np

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_simd_compositing")

out = subprocess.run([exe, "one"], check=True, capture_output=True, text=True).stdout
rows = {}
for line in out.splitlines()[1:]:
    name, layout, simd, cpu = line.split()
    rows[(name, layout)] = (float(simd), float(cpu))

print(f"load average: {os.getloadavg()[0]:.1f}")
ok = True
GOALS = {"alpha_composite": 2.0, "alpha_composite_layered": 2.0, "sharpness_2": 2.0,
         "sharpness_0.5": 2.0, "mandelbrot": 1.5}
for (name, layout), (simd, cpu) in rows.items():
    if name not in GOALS:
        continue
    ratio = cpu / simd
    good = ratio >= GOALS[name]
    ok = ok and good
    print(f"{name:24s} {layout:5s} simd {simd:8.2f} ms  cpu one worker {cpu:8.2f} ms "
          f"(x{ratio:4.2f}{'  goal ' if good else '  BELOW '}{GOALS[name]})")


def best_ms(f, runs=7):
    best = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best


def plane(mul):
    i = np.arange(4096 * 4096, dtype=np.uint64)
    return ((i * mul + (i >> 13)) & 0xFF).astype(np.uint8).reshape(4096, 4096)


cv2.setNumThreads(1)
for n, layout in ((3, "RGB"), (4, "RGBA")):
    planes = [plane(7 + i) for i in range(n)]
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
