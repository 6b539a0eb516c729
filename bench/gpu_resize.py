"""Resizes, reductions, the fit family and Pad on the GPU (Mesa's CPU Vulkan
device on these machines) against the CPU on a 1024 x 1024 RGB image. For
information only: prints both times, their ratio and, per call, the queue
submissions the GPU road made (counted from its debug log), its dispatches
and transfers; there is no goal.
"""

import logging

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs

SIDE = 1024
data = ((np.arange(SIDE * SIDE * 3, dtype=np.uint64) * 2654435761 >> 9) & 0xFF).astype(np.uint8)
im = m.Image.frombytes("RGB", (SIDE, SIDE), data.tobytes())
wide_values = (np.arange(65536 * 8, dtype=np.float32) % 977.0) / 7.0 - 60.0
wide = m.Image.frombytes("F", (65536, 8), wide_values.tobytes())

FILTERS = ("nearest", "box", "bilinear", "hamming", "bicubic", "lanczos")


class Submissions(logging.Handler):
    """Counts the road's "[GPU] submitted chunk=" records and the tiled float
    road's submissions ("[GPU] tiled F resize: {n} submissions ...")."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.count = 0

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("[GPU] submitted chunk="):
            self.count += 1
        elif message.startswith("[GPU] tiled F resize: "):
            self.count += int(message.split()[4])


PIPELINES = [(f"resize {name} to 600x455", lambda f=f: im.resize((600, 455), f).tobytes_unpacked())
             for f, name in enumerate(FILTERS)]
PIPELINES += [
    ("resize bicubic to 1500x1311", lambda: im.resize((1500, 1311), 3).tobytes_unpacked()),
    ("reduce 3", lambda: im.reduce(3, None).tobytes_unpacked()),
    ("contain 700x300", lambda: m.ops_contain(im, (700, 300), None).tobytes_unpacked()),
    ("cover 700x300", lambda: m.ops_cover(im, (700, 300), None).tobytes_unpacked()),
    ("fit 700x300", lambda: m.ops_fit(im, (700, 300), None, 0, (0.5, 0.5)).tobytes_unpacked()),
    ("pad 1100x700", lambda: m.ops_pad(im, (1100, 700), None, None, (0.5, 0.5))
     .tobytes_unpacked()),
    ("scale 0.37", lambda: m.ops_scale(im, 0.37, None).tobytes_unpacked()),
    # Windows of 32,768 taps: the tiled float road.
    ("F 65536x8 resize box to 2x8", lambda: wide.resize((2, 8), "box").tobytes_unpacked()),
]

# The module reads a logger's level when it first logs to it, so the counter
# listens from the start.
logger = logging.getLogger("compute.gpu")
logger.setLevel(logging.DEBUG)
logger.propagate = False
counter = Submissions()
logger.addHandler(counter)

cpu = cpu_times(m, PIPELINES, runs=3)

print("1024x1024 RGB resizes, one wide F resize")
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, PIPELINES, cpu,
                                           before=lambda: setattr(counter, "count", 0)):
    print(f"  {name}: gpu {gpu_ms:.1f} ms, cpu {cpu_ms:.1f} ms, gpu/cpu time "
          f"{gpu_ms / cpu_ms:.1f}; backend={t['actual_backend']} "
          f"submissions={counter.count} dispatches={t['dispatch_count']} "
          f"upload {r.get('upload_bytes', 0)} bytes, readback {r.get('readback_bytes', 0)} bytes, "
          f"auxiliary {r.get('auxiliary_bytes', 0)} bytes")
