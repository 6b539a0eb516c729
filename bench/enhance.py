"""Table operations and enhancers on 4096 x 4096 images against memory copy.

Runs build/bench/bench_enhance. Table operations (point, contrast on the
natural 8-bit layouts, autocontrast, equalize's table) must take at most twice
the time of copying the same image into a new buffer on all workers (ratio at
most 2). For information, brightness, colour, sharpness and the 3-D colour
table print their time over numpy's doing the same arithmetic on the RGBA image.
"""
import os
import subprocess
import sys
import time

import numpy as np

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
out = subprocess.run([os.path.join(build, "bench", "bench_enhance")], check=True,
                     capture_output=True, text=True).stdout
t = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
print(f"workers: {int(t.pop('workers'))}; load average: {os.getloadavg()[0]:.1f}")
copies = {k[5:]: t.pop(k) for k in list(t) if k.startswith("copy_")}
print("copies into a new buffer: " + ", ".join(f"{k} {v:.2f} ms" for k, v in copies.items()))

ok = True
for name, ms in t.items():
    if name.startswith("info_"):
        continue
    ratio = ms / copies[name.rsplit("_", 1)[1]]
    good = ratio <= 2
    ok = ok and good
    print(f"{name:20s} {ms:8.2f} ms  ratio {ratio:5.2f}" + ("" if good else "  ABOVE 2"))


def best(f, runs=3):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times) * 1000


rng = np.random.default_rng(0)
a = rng.integers(16, 240, (4096, 4096, 4), np.uint8)
f = np.float32(1.3)


def np_brightness():
    return np.clip(a * f, 0, 255).astype(np.uint8)


def np_color():
    g = ((a[..., 0].astype(np.uint32) * 19595 + a[..., 1].astype(np.uint32) * 38470
          + a[..., 2].astype(np.uint32) * 7471 + 32768) >> 16).astype(np.float32)[..., None]
    return np.clip(g + f * (a[..., :3] - g), 0, 255).astype(np.uint8)


def np_sharpness():
    x = a.astype(np.float32)
    s = x[1:-1, 1:-1] * 5
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            if dy != 1 or dx != 1:
                s += x[dy:dy + 4094, dx:dx + 4094]
    s /= 13
    return np.clip(s + 2 * (x[1:-1, 1:-1] - s), 0, 255).astype(np.uint8)


def np_color3dlut(n=17):
    lut = rng.random((n, n, n, 3), np.float32)
    pos = a[..., :3].astype(np.float32) * ((n - 1) / 255)
    i = np.minimum(pos.astype(np.int32), n - 2)
    w = pos - i
    out = np.zeros(a.shape[:2] + (3,), np.float32)
    for dr in (0, 1):
        for dg in (0, 1):
            for db in (0, 1):
                wt = ((w[..., 0] if dr else 1 - w[..., 0]) * (w[..., 1] if dg else 1 - w[..., 1])
                      * (w[..., 2] if db else 1 - w[..., 2]))
                out += wt[..., None] * lut[i[..., 2] + db, i[..., 1] + dg, i[..., 0] + dr]
    return (out * 255).astype(np.uint8)


peers = {"brightness": np_brightness, "color": np_color, "sharpness": np_sharpness,
         "color3dlut": np_color3dlut}
for name, fn in peers.items():
    ours = t[f"info_{name}_rgba"]
    theirs = best(fn)
    print(f"{name:20s} {ours:8.2f} ms, numpy {theirs:8.2f} ms: ratio {ours / theirs:5.2f} (information)")
print(f"equalize (whole)     {t['info_equalize_rgb']:8.2f} ms (information)")
sys.exit(0 if ok else 1)
