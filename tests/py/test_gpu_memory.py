"""Host memory stays flat with the GPU on: every operation kind of the GPU's
own operation table, and everyday variants that take other shaders, run a
few dozen times after warm-up, through the lazy pipelines and through the
batch executor, and the resident memory of the bounded child that runs them
does not grow with the calls."""
import json
import os

import pytest

from test_gpu_device import run_child

HERE = os.path.dirname(os.path.abspath(__file__))

CALLS = 80
# A one-off step (an allocator's arena, a table filled once) stays well
# under the bound over CALLS calls; what each call leaves behind does not.
BOUND_KB_PER_CALL = 8.0

# What a bounded child measures with: its resident memory after collecting
# and trimming, and a cap on its address space above what it has mapped.
MEASURE = """
    import ctypes, gc, resource
    libc = ctypes.CDLL("libc.so.6")

    def rss_kb():
        gc.collect()
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4

    def cap_address_space(extra):
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

CHILD = MEASURE + """
    import json, sys
    sys.path.insert(0, HERE)
    import _core_parallel as m
    import op_builders
    from op_builders import gpu_table_cases, rgb

    # Tiny images can take other shaders than everyday ones.
    op_builders.SIZE = (64, 48)

    for name in SETS.split("+"):
        m.enable_backend(name)
    cap_address_space(3 << 30)

    cases = gpu_table_cases()
    for name in ("SMOOTH_MORE", "FIND_EDGES", "EMBOSS", "CONTOUR", "DETAIL", "EDGE_ENHANCE_MORE"):
        cases.append((name, True, lambda name=name: rgb().filter_name(name)))
    cases += [
        ("kernel 5x5", True, lambda: rgb().kernel_filter([1] * 25, 25, 0, (5, 5))),
        ("kernel 3x3", True, lambda: rgb().kernel_filter([0, 1, 0, 1, 4, 1, 0, 1, 0], 8, 0, (3, 3))),
        ("nearest rotation", True, lambda: rgb().rotate(30, 0, True)),
        ("nearest affine", True, lambda: rgb().transform((50, 40), 0, (1, 0.2, 0, 0.1, 1, 0), 0)),
        ("subtract with offset", True, lambda: m.chops_subtract(rgb(), rgb(1), 1.5, 10)),
        ("add with scale", True, lambda: m.chops_add(rgb(), rgb(1), 2.0, 0)),
        ("composite of a pending resize", True, lambda: (lambda im: (im.alpha_composite(
            rgb(1, mode="RGBA").resize((20, 16), 2), (5, 7)), im)[1])(rgb(mode="RGBA"))),
    ]

    def growth_per_call(call):
        for _ in range(20):
            call()
        before = rss_kb()
        for _ in range(CALLS):
            call()
        return (rss_kb() - before) / CALLS

    def through_executor(f, resident):
        ex = m.GpuBatchExecutor()
        ex.set_resident_output(resident)
        try:
            ex.submit(f())
            ex.next_result()
        except m.GpuBatchError as e:
            return e.kind
        def call():
            ex.submit(f())
            out = ex.next_result()[2]
            out.download() if resident else out.load()
        return growth_per_call(call)

    for key, road, f in cases:
        if f is None:
            print(json.dumps({"key": key, "missing": True}))
            continue
        m.set_pipeline_telemetry(True)
        im = f()
        last = m._pipeline_ops(im)[-1][0]
        im.load()
        t = m.take_pipeline_telemetry()
        m.set_pipeline_telemetry(False)
        print(json.dumps({
            "key": key, "road": road, "last": last,
            "ran": [t["actual_backend"], t["fallback_reason"]],
            "lazy": growth_per_call(lambda: f().load()),
            "executor": through_executor(f, False),
            "resident": through_executor(f, True)}), flush=True)
"""


@pytest.mark.parametrize("sets", ["gpu", "gpu+simd"])
def test_no_operation_kind_leaves_host_memory_behind(sets):
    code = (CHILD.replace("HERE", repr(HERE)).replace("SETS", repr(sets))
            .replace("CALLS", str(CALLS)))
    rows = [json.loads(line) for line in run_child(code, timeout=900)]
    table = rows[:84]
    assert [r["key"] for r in table if r.get("missing")] == []
    for r in table:
        # The builder makes the kind the row names.
        assert r["last"] == r["key"], r
    for r in rows:
        # What has a road of its own runs on the device, where a leak would show.
        if r["road"]:
            assert r["ran"] == ["gpu", None], r
    leaks = {(r["key"], road): r[road] for r in rows for road in ("lazy", "executor", "resident")
             if not isinstance(r[road], str) and r[road] > BOUND_KB_PER_CALL}
    assert leaks == {}
    # The executor takes the everyday kinds and keeps results on the device.
    taken = {r["key"] for r in rows if not isinstance(r["resident"], str)}
    assert {"BlendModule", "Invert", "MedianFilter", "Paste", "Overlay"} <= taken, taken


KINDS_CHILD = MEASURE + """
    import json
    import _core_parallel as m

    cap_address_space(2 << 30)
    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    src = m.Image.frombytes("RGB", (16, 8), bytes(i % 251 for i in range(16 * 8 * 3)))
    steps = [lambda im: im.gaussian_blur(1), lambda im: im.box_blur(1),
             lambda im: im.filter_name("SHARPEN"), lambda im: im.filter_name("SMOOTH_MORE"),
             lambda im: im.median_filter(3), lambda im: im.max_filter(3)]

    def chain(k):
        # The bijective base-6 digits of k: one batch kind of its own for each k.
        im = src
        while k > 0:
            k -= 1
            im = steps[k % 6](im)
            k //= 6
        return im

    ran = set()
    for k in range(1, N_FILLED + N_MORE + 1):
        chain(k).load()
        ran.add(m.take_pipeline_telemetry()["actual_backend"])
        if k == N_FILLED:
            filled = m._gpu_estimate_kinds()
            before = rss_kb()
    print(json.dumps({"ran": sorted(ran), "filled": filled, "end": m._gpu_estimate_kinds(),
                      "growth_kb": rss_kb() - before}))
"""


def test_the_time_estimate_keeps_a_bounded_record_of_batch_kinds():
    # Each new kind cost its record for good (about 200 bytes); past the
    # bound the least recently used is forgotten, so thousands more new
    # kinds leave the resident memory where it was.
    filled, more = 3000, 5000
    code = KINDS_CHILD.replace("N_FILLED", str(filled)).replace("N_MORE", str(more))
    out = json.loads(run_child(code, timeout=600, guard=True)[-1])
    assert out["ran"] == ["gpu"]
    bound = out["filled"][1]
    assert bound < filled
    assert out["filled"] == out["end"] == [bound, bound]
    assert out["growth_kb"] < 128, out
