"""Histogram of an 8192 x 8192 RGBA image (256 MiB) against a read pass and OpenCV.

The driver build/bench/bench_histogram times the core histogram against one
parallel read pass over the same bytes: the histogram must take at most 1.5
times the read pass. From Python, histogram_with_input on the same size must
take less time than cv2.calcHist over the four channels of a numpy array.
"""
import os
import subprocess
import sys
import time

import numpy as np

import _core_parallel as m

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
out = subprocess.run([os.path.join(build, "bench", "bench_histogram")], check=True,
                     capture_output=True, text=True).stdout
t = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
print(f"workers: {int(t['workers'])}; load average: {os.getloadavg()[0]:.1f}")
ratio_read = t["histogram"] / t["read"]
ok = ratio_read <= 1.5
print(f"read pass {t['read']:.2f} ms, histogram {t['histogram']:.2f} ms: "
      f"ratio {ratio_read:.2f}" + ("" if ok else "  ABOVE 1.5"))


def best(f, runs=5):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times) * 1000


import cv2  # noqa: E402

a = np.random.default_rng(1).integers(0, 256, (8192, 8192, 4), dtype=np.uint8)
im = m.Image.frombytes("RGBA", (8192, 8192), a.tobytes())
im.histogram_with_input()  # materialise once
ours = best(im.histogram_with_input)
peer = best(lambda: [cv2.calcHist([a], [c], None, [256], [0, 256]) for c in range(4)])
good = ours < peer
ok = ok and good
print(f"histogram_with_input {ours:.2f} ms, cv2.calcHist x4 {peer:.2f} ms: "
      f"ratio {ours / peer:.2f}" + ("" if good else "  NOT FASTER"))
sys.exit(0 if ok else 1)
