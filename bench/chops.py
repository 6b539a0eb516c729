"""Channel operations on two 4096 x 4096 RGB images and a merge of three
4096 x 4096 grey bands, against copying the output's bytes into a new buffer
on all workers; numpy doing the same arithmetic is timed beside them.

Runs build/bench/bench_chops and prints each time over the copy's; every
channel operation and the merge must stay at or below 2 (half the copy's speed).
"""
import functools
import os
import subprocess
import sys

import numpy as np

import _timing

GOAL = 2
build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_chops")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
lines = [line.split() for line in out.splitlines()]
workers = int(lines[0][1])
times = {name: (float(ms), float(copy)) for name, ms, copy in lines[1:]}


def pattern(c, mul):
    i = np.arange(4096 * 4096 * c, dtype=np.uint64)
    return ((i * mul + (i >> 13)) & 0xFF).astype(np.uint8).reshape(4096, 4096, c)


a, b = pattern(3, 31), pattern(3, 17)
a16, b16 = a.astype(np.int16), b.astype(np.int16)


NUMPY = {
    "add": lambda: np.minimum(a16 + b16, 255).astype(np.uint8),
    "add_scaled": lambda: np.clip((a16 + b16).astype(np.float32) / 2 + 10, 0, 255).astype(np.uint8),
    "subtract": lambda: np.maximum(a16 - b16, 0).astype(np.uint8),
    "multiply": lambda: (a16 * b16 // 255).astype(np.uint8),
    "screen": lambda: (255 - (255 - a16) * (255 - b16) // 255).astype(np.uint8),
    "darker": lambda: np.minimum(a, b),
    "lighter": lambda: np.maximum(a, b),
    "difference": lambda: np.abs(a16 - b16).astype(np.uint8),
    "add_modulo": lambda: a + b,
    "subtract_modulo": lambda: a - b,
}
table = np.random.default_rng(0).integers(0, 256, 65536, dtype=np.uint8)
for name in ("overlay", "soft_light", "hard_light"):
    NUMPY[name] = lambda: table[a16.astype(np.int32) * 256 + b16]
bands = [pattern(1, k)[:, :, 0] for k in (5, 9, 13)]
NUMPY["merge"] = lambda: np.dstack(bands)


best_ms = functools.partial(_timing.best_ms, runs=3)


print(f"workers: {workers}; load average: {os.getloadavg()[0]:.1f}")
ok = True
for name, (ms, copy) in times.items():
    ratio = ms / copy
    good = ratio <= GOAL
    ok = ok and good
    np_ms = best_ms(NUMPY[name])
    note = f"  goal {GOAL}" if good else f"  ABOVE {GOAL}"
    print(f"{name:16s} {ms:8.2f} ms  copy {copy:6.2f} ms  ratio {ratio:5.2f}{note}   numpy {np_ms:8.2f} ms "
          f"(ratio to numpy {ms / np_ms:5.2f})")
sys.exit(0 if ok else 1)
