"""Kernel, blur, order-statistic and sharpness filters on the GPU (Mesa's CPU
Vulkan device on these machines) against the CPU on a 1024 x 1024 RGB image.
For information only: prints both times, their ratio and, per pipeline, the
dispatches and workgroups the shader coverage counted; there is no goal.
"""
import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs

SIDE = 1024
data = ((np.arange(SIDE * SIDE * 3, dtype=np.uint64) * 2654435761 >> 7) & 0xFF).astype(np.uint8)
im = m.Image.frombytes("RGB", (SIDE, SIDE), data.tobytes())


PIPELINES = (
    ("SMOOTH 3x3", lambda: im.filter_name("SMOOTH").tobytes_unpacked()),
    ("SMOOTH_MORE 5x5", lambda: im.filter_name("SMOOTH_MORE").tobytes_unpacked()),
    ("median 3", lambda: im.median_filter(3).tobytes_unpacked()),
    ("median 5", lambda: im.median_filter(5).tobytes_unpacked()),
    ("rank 7, 10", lambda: im.rank_filter(7, 10).tobytes_unpacked()),
    ("max 5", lambda: im.max_filter(5).tobytes_unpacked()),
    ("sharpness 2.0", lambda: im.enhance_sharpness(2.0).tobytes_unpacked()),
    ("box blur 1 (packed RGB)", lambda: im.box_blur(1).tobytes_unpacked()),
    ("box blur 5", lambda: im.box_blur(5).tobytes_unpacked()),
    ("gaussian blur 2", lambda: im.gaussian_blur(2).tobytes_unpacked()),
)

cpu = cpu_times(m, PIPELINES, runs=3)

print("1024x1024 RGB filters")
for name, gpu_ms, cpu_ms, t, _ in gpu_runs(m, PIPELINES, cpu,
                                           before=lambda: m.set_gpu_shader_coverage(True)):
    coverage = m.take_gpu_shader_coverage()
    m.set_gpu_shader_coverage(False)
    per_pipeline = ", ".join(f"{c['shader_file']} {c['dispatches']} dispatches "
                             f"{c['workgroups']} workgroups" for c in coverage) or "none"
    print(f"  {name}: gpu {gpu_ms:.1f} ms, cpu {cpu_ms:.1f} ms, gpu/cpu time "
          f"{gpu_ms / cpu_ms:.1f}; backend={t['actual_backend']} [{per_pipeline}]")
