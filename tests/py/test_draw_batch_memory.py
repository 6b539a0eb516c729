"""A run of drawing operations costs memory in proportion to one canvas on
every back-end set: each child draws many shapes on one image with its
address space capped far below one canvas copy per shape, and reports the
growth of its peak resident size beside the telemetry's host peak and
whether the bytes equal those the CPU alone draws."""
import json

import pytest

from test_gpu_device import run_child

CHILD = """
import hashlib, json, resource
import _core_parallel as m

backends, (w, h), shape, n, headroom = {args!r}

def use(names):
    for b in ("gpu", "simd"):
        (m.enable_backend if b in names else m.disable_backend)(b)

def drawn(count):
    d = m.ImageDraw(m.Image.new("RGB", (w, h), (9, 8, 7)))
    if shape == "line":
        d.line([((i * 7) % w, (i * 13) % h) for i in range(count)], (200, 30, 40), 1)
    else:
        for i in range(count):
            x, y = (i * 7) % w, (i * 3) % h
            d.rectangle((x, y, x + 10, y + 5), (i % 251, 60, 70), (1, 2, 3), 1)
    return d.image

use(backends)
drawn(4).load()  # the device, its pipelines and buffers of this size
image = drawn(n)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (headroom << 20), resource.RLIM_INFINITY))
m.set_pipeline_telemetry(True)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
image.load()
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
t = m.take_pipeline_telemetry()
got = hashlib.sha256(image.tobytes_unpacked()).hexdigest()
use([])
cpu = hashlib.sha256(drawn(n).tobytes_unpacked()).hexdigest()
print(json.dumps([got == cpu, grown, t["actual_backend"], t["resource"]["peak_live_host_bytes"]]))
"""

BACKEND_SETS = [[], ["simd"], ["gpu"], ["gpu", "simd"]]

# (size, shape, count): a copy of the canvas per shape would take several
# times the cap (300 x 7 MB, 20,000 x 140 KB).
CASES = [((1000, 1000), "line", 300), ((1000, 1000), "rectangle", 300),
         ((200, 100), "line", 20_000)]


@pytest.mark.parametrize("backends", BACKEND_SETS, ids="+".join)
@pytest.mark.parametrize("size, shape, n", CASES)
def test_a_drawing_run_costs_one_canvas(backends, size, shape, n):
    headroom = 256  # MiB
    out = run_child(CHILD.format(args=[backends, size, shape, n, headroom]), timeout=120)
    same, grown, actual, peak = json.loads(out[-1])
    assert same
    assert grown < 64 << 20, grown
    # On a large canvas the growth is host buffers, which the telemetry
    # counts; a long run on a small one grows by its operation records.
    if size[0] * size[1] >= 1_000_000:
        assert peak >= grown, (actual, peak, grown)
