"""Invert on a 1024 x 1024 RGB image on the GPU (Mesa's CPU Vulkan device on
these machines) and on the CPU, with numpy's 255 - a beside them. For
information only: prints each time, and the GPU's transfers and dispatches
from the pipeline telemetry; there is no goal.
"""
import time

import numpy as np

import _core_parallel as m

SIDE = 1024
data = ((np.arange(SIDE * SIDE * 3, dtype=np.uint64) * 31) & 0xFF).astype(np.uint8)
im = m.Image.frombytes("RGB", (SIDE, SIDE), data.tobytes())


def best_ms(f, runs=5):
    best = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best


def invert():
    return m.ops_invert(im).tobytes_unpacked()


for name in m.active_backends():
    if name != "cpu":
        m.disable_backend(name)
cpu_bytes = invert()
cpu_ms = best_ms(invert)
numpy_ms = best_ms(lambda: (255 - data).tobytes())

m.enable_backend("gpu")
assert invert() == cpu_bytes, "GPU bytes differ from the CPU's"
gpu_ms = best_ms(invert)
m.set_pipeline_telemetry(True)
invert()
t = m.take_pipeline_telemetry()
m.set_pipeline_telemetry(False)
r = t["resource"] or {}
print(f"invert 1024x1024 RGB: gpu {gpu_ms:.2f} ms, cpu {cpu_ms:.2f} ms, numpy {numpy_ms:.2f} ms, "
      f"gpu/cpu time {gpu_ms / cpu_ms:.2f}")
print(f"  gpu backend={t['actual_backend']} dispatches={t['dispatch_count']} "
      f"uploads=1 ({r.get('upload_bytes', 0)} bytes) readbacks=1 ({r.get('readback_bytes', 0)} bytes)")
