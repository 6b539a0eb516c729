"""Byte operations, a masked composite and put-alpha of a 1024 x 768 image
on the GPU's native road (the image's own bytes, four samples to a word;
Mesa's CPU Vulkan device on these machines) beside the CPU, with numpy's
array arithmetic as a reference. For information only: prints each time,
and the GPU's transfers, copies, dispatches and fused operations from the
pipeline telemetry; there is no goal.
"""

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs
from _timing import best_ms

W, H = 1024, 768
rng = np.random.default_rng(85)
rgb = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
other = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
grey = rng.integers(0, 256, (H, W), dtype=np.uint8)
a = m.Image.frombytes("RGB", (W, H), rgb.tobytes())
b = m.Image.frombytes("RGB", (W, H), other.tobytes())
mask = m.Image.frombytes("L", (W, H), grey.tobytes())
a16, b16 = rgb.astype(np.uint16), other.astype(np.uint16)


def putalpha():
    im = m.Image.frombytes("RGB", (W, H), rgb.tobytes())
    im.putalpha_input(77)
    return im.tobytes_unpacked()


CALLS = (
    ("invert", lambda: m.ops_invert(a).tobytes_unpacked(), lambda: (255 - rgb).tobytes()),
    ("multiply", lambda: m.chops_multiply(a, b).tobytes_unpacked(),
     lambda: (a16 * b16 // 255).astype(np.uint8).tobytes()),
    ("multiply+screen", lambda: m.chops_screen(m.chops_multiply(a, b), b).tobytes_unpacked(),
     None),
    ("overlay", lambda: m.chops_overlay(a, b).tobytes_unpacked(), None),
    ("blend 0.3", lambda: m.image_blend(a, b, 0.3).tobytes_unpacked(), None),
    ("composite L mask", lambda: m.image_composite(a, b, mask).tobytes_unpacked(), None),
    ("putalpha 77", putalpha, None),
)

PIPELINES = [(name, f) for name, f, _ in CALLS]
REFS = {name: ref for name, _, ref in CALLS}
cpu = cpu_times(m, PIPELINES)

print(f"{W}x{H} RGB")
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, PIPELINES, cpu):
    ref = REFS[name]
    numpy = f", numpy {best_ms(ref):.2f} ms" if ref else ""
    print(f"  {name}: gpu {gpu_ms:.2f} ms, cpu {cpu_ms:.2f} ms{numpy}, "
          f"gpu/cpu time {gpu_ms / cpu_ms:.2f}; backend={t['actual_backend']} "
          f"dispatches={t['dispatch_count']} upload {r.get('upload_bytes', 0)} bytes, "
          f"auxiliary {r.get('auxiliary_bytes', 0)} bytes, "
          f"readback {r.get('readback_bytes', 0)} bytes, "
          f"frame-sized copies {r.get('full_frame_copy_count', 0)}, "
          f"fused {r.get('fused_operation_count', 0)}")
