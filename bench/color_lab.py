"""RGB to Lab of a 4096 x 4096 image against OpenCV's cvtColor(COLOR_RGB2Lab).

Runs build/bench/bench_color_lab and prints our time and the ratio of our time
to OpenCV's (below 1 means faster). OpenCV uses a D65 white, so only the
speed is compared. No bound is enforced yet.
"""
import os
import subprocess
import time

import cv2
import numpy as np

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
out = subprocess.run([os.path.join(build, "bench", "bench_color_lab")], check=True,
                     capture_output=True, text=True).stdout
ours = dict((name, float(ms)) for name, ms in (line.split() for line in out.splitlines()))

rgb = np.random.default_rng(5).integers(0, 256, (4096, 4096, 3), dtype=np.uint8)
best = float("inf")
for _ in range(7):
    t0 = time.perf_counter()
    cv2.cvtColor(rgb, cv2.COLOR_RGB2Lab)
    best = min(best, (time.perf_counter() - t0) * 1000)

print(f"load average: {os.getloadavg()[0]:.1f}; OpenCV threads: {cv2.getNumThreads()}")
print(f"lab         {ours['lab']:8.2f} ms  cv2.cvtColor(COLOR_RGB2Lab) {best:8.2f} ms  "
      f"ratio {ours['lab'] / best:5.2f}")
print(f"cmyk_to_rgb {ours['cmyk_to_rgb']:8.2f} ms")
