"""Rotations, affine and perspective transforms on the GPU (Mesa's CPU
Vulkan device on these machines) and on the CPU. Nearest affine maps and
proven relocations run through the shaders' own arithmetic on 1024 x 1024
images (packed nearest on RGB); filtered rotations and general perspectives
sample at host-computed positions with emulated binary64 arithmetic, which
the CPU device runs slowly, on 256 x 256 images. For information only:
prints each time, the ratio GPU time over CPU time and the GPU's backend and
transfers from the pipeline telemetry; there is no goal.
"""

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs

NEAREST, BILINEAR, BICUBIC = 0, 2, 3
AFFINE, PERSPECTIVE = 0, 2


def image(mode, side):
    n = side * side * len(mode)
    data = ((np.arange(n, dtype=np.uint64) * 2654435761) >> 13 & 0xFF).astype(np.uint8)
    return m.Image.frombytes(mode, (side, side), data.tobytes())


# (name, side, call on an image of that side)
CASES = (
    ("rotate 30 nearest", 1024, lambda im, s: im.rotate(30, NEAREST)),
    ("rotate 45 nearest expand", 1024, lambda im, s: im.rotate(45, NEAREST, True)),
    ("affine shear nearest", 1024, lambda im, s: im.transform(
        (s, s), AFFINE, (1, 0.25, -100, 0.1, 1, 0), resample=NEAREST)),
    ("affine scale 0.75 nearest", 1024, lambda im, s: im.transform(
        (s * 3 // 4, s * 3 // 4), AFFINE, (4 / 3, 0, 0, 0, 4 / 3, 0), resample=NEAREST)),
    ("perspective shift bilinear", 1024, lambda im, s: im.transform(
        (s, s), PERSPECTIVE, (1, 0, 7, 0, 1, 3, 0, 0), resample=BILINEAR)),
    ("rotate 30 bilinear", 256, lambda im, s: im.rotate(30, BILINEAR)),
    ("rotate 45 bicubic expand", 256, lambda im, s: im.rotate(45, BICUBIC, True)),
    ("perspective general bilinear", 256, lambda im, s: im.transform(
        (s, s), PERSPECTIVE, (1.1, 0.2, -10, 0.1, 0.9, 10, 0.0008, -0.0004), resample=BILINEAR)),
)


def pipeline(mode, side, call):
    im = image(mode, side)
    return lambda: call(im, side).tobytes_unpacked()


PIPELINES = [(f"{mode} {side}x{side} {name}", pipeline(mode, side, call))
             for mode in ("RGB", "RGBA") for name, side, call in CASES]

cpu = cpu_times(m, PIPELINES, runs=3)
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, PIPELINES, cpu):
    why = f" ({t['fallback_reason']})" if t.get("fallback_reason") else ""
    print(f"  {name}: gpu {gpu_ms:.1f} ms, cpu {cpu_ms:.1f} ms, gpu/cpu time {gpu_ms / cpu_ms:.2f}; "
          f"backend={t['actual_backend']}{why} upload {r.get('upload_bytes', 0)} bytes, "
          f"readback {r.get('readback_bytes', 0)} bytes, auxiliary {r.get('auxiliary_bytes', 0)} bytes")
