"""RGB crop, merge of three "L" bands, HSV pad and the paste family on the
GPU's native road (stored bytes on the device; Mesa's CPU Vulkan device on
these machines) beside the CPU, for a 1024 x 768 image. For information
only: prints each time, and the GPU's transfers, copies and dispatches from
the pipeline telemetry; there is no goal.
"""

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs

W, H = 1024, 768


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def image(mode, w, h, seed):
    n = w * h * (3 if mode == "HSV" else len(mode))
    data = ((np.arange(n, dtype=np.uint64) * (31 + seed)) & 0xFF).astype(np.uint8)
    return m.Image.frombytes(mode, (w, h), data.tobytes())


rgb, rgba, hsv = image("RGB", W, H, 0), image("RGBA", W, H, 1), image("HSV", W, H, 2)
bands = [Wrap(image("L", W, H, k)) for k in range(3)]
src_rgb, mask = image("RGB", W // 2, H // 2, 3), image("L", W // 2, H // 2, 4)
src_rgba = image("RGBA", W // 2, H // 2, 5)


def pasted(base, src, at, msk=None):
    def run():
        d = base.copy()
        d.paste(Wrap(src), at, Wrap(msk) if msk is not None else None)
        return d.tobytes_unpacked()
    return run


CALLS = (
    ("crop", lambda: rgb.crop((100, 50, 900, 700)).tobytes_unpacked()),
    ("merge RGB", lambda: m.image_merge("RGB", bands).tobytes_unpacked()),
    ("HSV pad", lambda: m.ops_pad(hsv, (W, W), None, None, (0.5, 0.5)).tobytes_unpacked()),
    ("paste RGB", pasted(rgb, src_rgb, (-100, -50))),
    ("masked paste RGBA", pasted(rgba, src_rgba, (300, 200), mask)),
    ("paste RGB onto RGBA", pasted(rgba, src_rgb, (700, 500))),
)

cpu = cpu_times(m, CALLS)

print(f"{W}x{H}")
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, CALLS, cpu):
    print(f"  {name}: gpu {gpu_ms:.2f} ms, cpu {cpu_ms:.2f} ms, "
          f"gpu/cpu time {gpu_ms / cpu_ms:.2f}; "
          f"backend={t['actual_backend']} dispatches={t['dispatch_count']} "
          f"upload {r.get('upload_bytes', 0)} bytes, readback {r.get('readback_bytes', 0)} bytes, "
          f"frame-sized copies {r.get('full_frame_copy_count', 0)}")
