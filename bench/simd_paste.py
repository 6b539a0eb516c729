"""The vectorised paste, put data, put alpha and composite on 4096 x 4096
images.

Runs build/bench/bench_simd_paste pinned to one processor (the CPU reference
on a single worker) and prints the SIMD time over the CPU reference's
(goal: at most 0.5 for the RGBA paste with and without an "L" mask, putalpha on
"RGB" and the composite through an "L" mask), then the SIMD time of the
unmasked paste and of put data over a numpy slice copy of the same bytes on
one thread (goal: at most 1.0). For information, the same pastes on the
in-place road of a SIMD pipeline, which writes into the buffer an earlier
step made instead of copying the destination.
"""
import os
import subprocess
import time

import numpy as np

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_simd_paste")

out = subprocess.run([exe, "one"], check=True, capture_output=True, text=True).stdout
rows = {}
for line in out.splitlines()[1:]:
    name, layout, simd, cpu = line.split()
    rows[name] = (layout, float(simd), float(cpu))

print(f"load average: {os.getloadavg()[0]:.1f}")
GOAL = {"paste": 0.5, "paste_l_mask": 0.5, "putalpha": 0.5, "composite_l_mask": 0.5}
for name, (layout, simd, cpu) in rows.items():
    ratio = simd / cpu
    goal = GOAL.get(name)
    note = "" if goal is None else (f"  goal {goal}" if ratio <= goal else f"  ABOVE {goal}")
    print(f"{name:17s} {layout:5s} simd {simd:7.2f} ms  cpu one worker {cpu:7.2f} ms (ratio {ratio:4.2f}{note})")


def slice_copy_ms(shape):
    src = np.random.default_rng(1).integers(0, 256, size=shape, dtype=np.uint8)
    best = 1e30
    for _ in range(7):
        t0 = time.perf_counter()
        dst = np.empty_like(src)
        dst[:] = src
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best


for name, shape in [("paste", (4096, 4096, 4)), ("putdata", (4096, 4096))]:
    np_ms = slice_copy_ms(shape)
    r = rows[name][1] / np_ms
    print(f"{name:17s} simd {rows[name][1]:7.2f} ms  numpy slice copy {np_ms:7.2f} ms "
          f"(ratio {r:4.2f}{'  goal 1.0' if r <= 1.0 else '  above 1.0'})")
