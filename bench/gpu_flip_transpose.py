"""Flips and transposes of a 1024 x 768 RGB image on the GPU's native road
(three bytes a pixel on the device; Mesa's CPU Vulkan device on these
machines) beside the CPU, with numpy's array flips and transposes as a
reference. For information only: prints each time, and the GPU's transfers,
copies and dispatches from the pipeline telemetry; there is no goal.
"""

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs
from _timing import best_ms

W, H = 1024, 768
data = ((np.arange(W * H * 3, dtype=np.uint64) * 31) & 0xFF).astype(np.uint8)
im = m.Image.frombytes("RGB", (W, H), data.tobytes())
arr = data.reshape(H, W, 3)


CALLS = (
    ("flip", lambda: m.ops_flip(im).tobytes_unpacked(), lambda: arr[::-1].tobytes()),
    ("mirror", lambda: m.ops_mirror(im).tobytes_unpacked(), lambda: arr[:, ::-1].tobytes()),
    ("ROTATE_90", lambda: im.transpose(2).tobytes_unpacked(),
     lambda: np.rot90(arr).tobytes()),
    ("TRANSPOSE", lambda: im.transpose(5).tobytes_unpacked(),
     lambda: arr.transpose(1, 0, 2).tobytes()),
    ("ROTATE_180", lambda: im.transpose(3).tobytes_unpacked(),
     lambda: arr[::-1, ::-1].tobytes()),
)

PIPELINES = [(name, f) for name, f, _ in CALLS]
REFS = {name: ref for name, _, ref in CALLS}
cpu = cpu_times(m, PIPELINES)

print(f"{W}x{H} RGB")
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, PIPELINES, cpu):
    ref = REFS[name]
    print(f"  {name}: gpu {gpu_ms:.2f} ms, cpu {cpu_ms:.2f} ms, numpy {best_ms(ref):.2f} ms, "
          f"gpu/cpu time {gpu_ms / cpu_ms:.2f}; backend={t['actual_backend']} "
          f"dispatches={t['dispatch_count']} upload {r.get('upload_bytes', 0)} bytes, "
          f"readback {r.get('readback_bytes', 0)} bytes, "
          f"frame-sized copies {r.get('full_frame_copy_count', 0)}")
