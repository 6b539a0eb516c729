"""64 jobs of 256 x 256 RGB (a flip, a crop, an inversion and a 3x3 median
each) through the streaming GpuBatchExecutor beside the same chains run on
the CPU. For information only (the GPU here is Mesa's CPU Vulkan device):
prints both times and the executor's submissions and bytes moved; there is
no goal.
"""

import numpy as np

import _core_parallel as m
from _timing import best_ms

W = H = 256
JOBS = 64


def image(seed):
    n = W * H * 3
    data = ((np.arange(n, dtype=np.uint64) * (29 + 2 * seed) + seed) & 0xFF).astype(np.uint8)
    return m.Image.frombytes("RGB", (W, H), data.tobytes())


sources = [image(k) for k in range(JOBS)]


def chain(im):
    return m.chops_invert(im.transpose(0).crop((3, 5, W - 1, H - 7))).median_filter(3)


def cpu():
    return [chain(im).tobytes_unpacked() for im in sources]


stats = {}


def gpu():
    ex = m.GpuBatchExecutor(max_jobs=JOBS)
    for k, im in enumerate(sources):
        ex.submit(chain(im), key=k)
    out = [None] * JOBS
    while (r := ex.next_result()) is not None:
        out[r[1]] = r[2].tobytes_unpacked()
    stats.update(ex.stats())
    ex.close()
    return out


for name in m.active_backends():
    if name != "cpu":
        m.disable_backend(name)
assert gpu() == cpu(), "executor bytes differ from the CPU's"
cpu_ms, gpu_ms = best_ms(cpu, runs=3), best_ms(gpu, runs=3)
print(f"{JOBS} jobs of {W}x{H} RGB: executor {gpu_ms:.1f} ms, CPU {cpu_ms:.1f} ms "
      f"(ratio {gpu_ms / cpu_ms:.2f}); submissions {stats['submissions']}, "
      f"largest {stats['largest_submission']}, dispatches {stats['dispatches']}, "
      f"uploaded {stats['upload_bytes']} B, read back {stats['readback_bytes']} B")
