"""A putpixel loop on a 1000 x 1000 "L" image, then one read.

10^4 and 10^5 writes at random positions, each followed by one read of the
whole image: the time must grow linearly with the number of writes (the
writes of a run are applied to one copy in one pass), so the ratio of the
two times must stay below 20 (10 is linear; the one copy and read add a
fixed part). A numpy array written element by element is the peer.
"""
import sys
import time

import numpy as np

import _core_parallel as m

SIZE = 1000


def loop(n, seed=5):
    rng = np.random.default_rng(seed)
    xy = list(zip(rng.integers(0, SIZE, n).tolist(), rng.integers(0, SIZE, n).tolist()))
    values = rng.integers(0, 256, n).tolist()
    im = m.Image.new("L", (SIZE, SIZE), 0)
    t0 = time.perf_counter()
    for p, v in zip(xy, values):
        im.putpixel_mode(p, v)
    im.getdata_formatted(None)
    ours = time.perf_counter() - t0
    a = np.zeros((SIZE, SIZE), np.uint8)
    t0 = time.perf_counter()
    for (x, y), v in zip(xy, values):
        a[y, x] = v
    a.tobytes()
    return ours, time.perf_counter() - t0


def best(n, runs=3):
    results = [loop(n) for _ in range(runs)]
    return min(r[0] for r in results) * 1000, min(r[1] for r in results) * 1000


small, small_peer = best(10_000)
large, large_peer = best(100_000)
ratio = large / small
ok = ratio < 20
print(f"10^4 writes + read {small:.1f} ms (numpy {small_peer:.1f} ms); "
      f"10^5 writes + read {large:.1f} ms (numpy {large_peer:.1f} ms); "
      f"ratio {ratio:.1f}" + ("" if ok else "  NOT LINEAR"))
sys.exit(0 if ok else 1)
