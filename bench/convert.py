"""Mode conversion of a 4096 x 4096 image against OpenCV's cvtColor on all cores.

Ours: convert(mode) then load() on a loaded image; OpenCV: cvtColor on the same
pixels as a numpy array. Both allocate their output. Prints the median of
repeated runs and the ratio of our time to OpenCV's (1 or less: we are at
least as fast).
"""
import statistics
import time

import cv2
import numpy as np

from _core_parallel import Image

N = 4096
RUNS = 9
rng = np.random.default_rng(5)
rgb = rng.integers(0, 256, (N, N, 3), dtype=np.uint8)
rgba = rng.integers(0, 256, (N, N, 4), dtype=np.uint8)
grey = rng.integers(0, 256, (N, N), dtype=np.uint8)
sources = {
    "RGB": (Image.frombytes("RGB", (N, N), rgb.tobytes()), rgb),
    "RGBA": (Image.frombytes("RGBA", (N, N), rgba.tobytes()), rgba),
    "L": (Image.frombytes("L", (N, N), grey.tobytes()), grey),
}
for im, _ in sources.values():
    im.load()


def median_ms(f):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        f()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def ours(src, mode):
    out = sources[src][0].convert(mode)
    out.load()


cases = [
    ("RGB->L", "RGB", "L", cv2.COLOR_RGB2GRAY),
    ("RGB->YCbCr", "RGB", "YCbCr", cv2.COLOR_RGB2YCrCb),
    ("RGBA->RGB", "RGBA", "RGB", cv2.COLOR_RGBA2RGB),
    ("L->RGB", "L", "RGB", cv2.COLOR_GRAY2RGB),
]
print(f"OpenCV threads: {cv2.getNumThreads()}")
for name, src, mode, code in cases:
    arr = sources[src][1]
    t_ours = median_ms(lambda: ours(src, mode))
    t_cv = median_ms(lambda: cv2.cvtColor(arr, code))
    print(f"{name:11s} ours {t_ours:8.2f} ms  cv2.cvtColor {t_cv:8.2f} ms  ratio {t_ours / t_cv:5.2f}")
