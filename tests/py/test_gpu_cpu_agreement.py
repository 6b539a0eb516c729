"""Pipelines where the GPU once gave other bytes than the CPU, each a small
case run in a fresh process CPU-only and with "gpu" (the software Vulkan
device): the bytes, mode and size must be the CPU's, and the telemetry must
name the back end that ran, with a reason when the GPU declined. Also the
waits: a batch the device would not finish within the wait limit is
computed on the host."""
import json

import pytest

from busy_device import BUSY
from test_gpu_device import run_child

CASES_SCRIPT = """
    import hashlib, json, random
    import _core_parallel as m
    Image = m.Image
    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)

    SAMPLE_BYTES = {"1": 0, "L": 1, "P": 1, "LA": 2, "PA": 2, "I;16": 2, "RGB": 3,
                    "RGBA": 4, "CMYK": 4, "I": 4}

    def img(mode, w, h, data=None, seed=1):
        if data is None:
            n = (w + 7) // 8 * h if mode == "1" else w * h * SAMPLE_BYTES[mode]
            rng = random.Random(seed)
            data = [rng.randrange(256) for _ in range(n)]
        return Image.frombytes(mode, (w, h), bytes(data))

    # 16-bit grey across its range, stored in each mode's own byte order.
    WIDE = [0, 1, 255, 256, 32767, 32768, 65535, 254, 257, 40000]

    def wide(mode, w, h):
        order = "big" if mode == "I;16B" else "little"
        data = b"".join(WIDE[(i * 3) % len(WIDE)].to_bytes(2, order) for i in range(w * h))
        return Image.frombytes(mode, (w, h), data)

    def thumbnailed(im, size, f):
        im.thumbnail(size, f)
        return im

    out = {}
    for name, code in CASES:
        try:
            r = eval(code)
            raw = r.tobytes_unpacked()
            t = m.take_pipeline_telemetry() or {}
            out[name] = [r.mode, list(r.size), hashlib.sha256(raw).hexdigest(),
                         t.get("actual_backend"), t.get("fallback_reason")]
        except Exception as e:
            out[name] = ["error", type(e).__name__, str(e)]
    print(json.dumps(out))
"""

GREY = "img('L', 4, 1, [10, 100, 200, 250])"
DECLINED = object()  # on the CPU, with a reason
# name, pipeline, where "gpu" runs it
CASES = [
    # Grey samples travel packed after a first step; Grayscale reads words.
    ("grayscale after invert", f"m.ops_grayscale(m.ops_invert({GREY}))", DECLINED),
    ("grayscale after transpose", f"m.ops_grayscale({GREY}.transpose(0))", DECLINED),
    ("grayscale after smooth", "m.ops_grayscale(img('L', 7, 5).filter_name('SMOOTH'))", DECLINED),
    ("LA grayscale after invert", "m.ops_grayscale(m.chops_invert(img('LA', 7, 5)))", DECLINED),
    ("RGB grayscale after invert", "m.ops_grayscale(m.chops_invert(img('RGB', 7, 5)))", "gpu"),
    # A resize to the source's own size is a copy, not a premultiplied round trip.
    ("RGBA clear to its own size", "img('RGBA', 1, 1, [95, 130, 194, 0]).resize((1, 1), 1)", "gpu"),
    ("LA contain to its own size", "m.ops_contain(img('LA', 1, 1, [95, 0]), (1, 1), 3)", "gpu"),
    ("LA cover to its own size", "m.ops_cover(img('LA', 2, 1, [60, 10, 80, 200]), (1, 1), 4)",
     "gpu"),
    ("RGBA clear resized", "img('RGBA', 3, 2, [9, 8, 7, 0] * 6).resize((5, 3), 3)", "gpu"),
    # Palette indices are never blended.
    ("P contain lanczos", "m.ops_contain(img('P', 2, 2), (1, 1), 1)", "gpu"),
    ("P scale bicubic", "m.ops_scale(img('P', 2, 1, [95, 130]), 2, 3)", "gpu"),
    ("P cover lanczos", "m.ops_cover(img('P', 5, 3), (4, 4), 1)", "gpu"),
    ("P pad bilinear", "m.ops_pad(img('P', 5, 3), (4, 4), 2, 7, (0.5, 0.5))", "gpu"),
    ("PA pad bicubic", "m.ops_pad(img('PA', 2, 2), (1, 1), 3, (213, 169), (0.5, 0.5))", "gpu"),
    ("PA fit hamming", "m.ops_fit(img('PA', 5, 3), (4, 4), 5, 0.0, (0.5, 0.5))", "gpu"),
    # Fits and boxed resizes that widen a band of rows pass through an image
    # larger than their source and their result.
    ("CMYK fit", "m.ops_fit(img('CMYK', 1, 2, seed=2), (2, 1), 3, 0.0, (0.5, 0.5))", "gpu"),
    ("CMYK tall fit with bleed",
     "m.ops_fit(img('CMYK', 3, 257), (26, 13), 3, 0.25, (0.5, 0.5))", "gpu"),
    ("L 1x7 fit", "m.ops_fit(img('L', 1, 7), (5, 5), 3, 0.0, (0.5, 0.5))", "gpu"),
    ("L 1x7 fit nearest", "m.ops_fit(img('L', 1, 7), (5, 5), 0, 0.0, (0.2, 0.7))", "gpu"),
    ("RGB 8x24 fit nearest", "m.ops_fit(img('RGB', 8, 24), (24, 4), 0, 0.0, (0.3, 0.9))", "gpu"),
    ("L boxed widening", "img('L', 33, 17).resize((67, 3), 2, (0, 0, 32.5, 17))", "gpu"),
    ("RGB boxed band", "img('RGB', 9, 7).resize((19, 3), 3, (0, 1.74, 9, 7))", "gpu"),
    ("RGB boxed nearest", "img('RGB', 9, 7).resize((4, 3), 0, (1, 1, 8, 6))", "gpu"),
    # "I" pads with nearest: the centred table, the fill word as given.
    ("I pad nearest", "m.ops_pad(img('I', 5, 3), (9, 9), 0, None, (0.5, 0.5))", "gpu"),
    ("I pad nearest, fill", "m.ops_pad(img('I', 7, 2), (4, 11), 0, -5, (0.2, 0.9))", "gpu"),
    ("I pad nearest, wide fill", "m.ops_pad(img('I', 3, 8), (13, 5), 0, 70000, (1, 0))", "gpu"),
    # Boxed resizes of straight alpha stay on the CPU.
    ("RGBA boxed", "img('RGBA', 9, 7).resize((4, 3), 2, (1, 1, 8, 6))", DECLINED),
    # Nearest takes the CPU's own index table, half-pixel positions included.
    ("I;16 cover nearest", "m.ops_cover(img('I;16', 2, 1), (21, 6), 0)", "gpu"),
    ("I nearest up", "img('I', 5000, 1).resize((10001, 3), 0)", "gpu"),
    ("I nearest down", "img('I', 5000, 1).resize((1666, 1), 0)", "gpu"),
    ("I;16 nearest up", "img('I;16', 5000, 1).resize((10001, 3), 0)", "gpu"),
    ("I;16 nearest down", "img('I;16', 5000, 1).resize((1666, 1), 0)", "gpu"),
    *[(f"1 resize filter {r}", f"img('1', 16, 16).resize((6, 8), {r})", "gpu") for r in range(6)],
    ("1 thumbnail", "thumbnailed(img('1', 64, 48), (27, 37), 3)", "gpu"),
    # The CPU thresholds a resized "1" image: values other than 0 and 255
    # stay on the CPU.
    ("1 holding 1s scaled",
     "m.ops_scale(m.chops_subtract_modulo(img('1', 16, 16), img('1', 16, 16, seed=5)), 0.5, 0)",
     DECLINED),
    ("1 filtered pad", "m.ops_pad(img('1', 5, 3), (4, 4), 3, 255, (0.5, 0.5))", DECLINED),
    # Conversions out of 16-bit grey clip each value to 255; the other
    # targets pass through "L" or are made on the host.
    *[(f"{mode} {w}x{h} to {t}", f"wide('{mode}', {w}, {h}).convert('{t}')", "gpu")
      for mode in ("I;16", "I;16L", "I;16B", "I;16N")
      for t in ("L", "LA", "RGB", "RGBA")
      for w, h in ((7, 3), (1, 1))],
    *[(f"I;16 to {t}", f"wide('I;16', 5, 3).convert('{t}')", "gpu")
      for t in ("HSV", "YCbCr", "P", "PA", "RGBX", "LAB")],
    *[(f"I;16 to {t}", f"wide('I;16', 5, 3).convert('{t}')", None)
      for t in ("I", "F", "CMYK", "1", "I;16B")],
    ("I;16B transposed to RGB", "wide('I;16B', 9, 5).transpose(4).convert('RGB')", "gpu"),
    ("I;16N cropped to LA", "wide('I;16N', 9, 5).crop((1, 1, 8, 4)).convert('LA')", "gpu"),
    ("I;16 to L then inverted", "m.ops_invert(wide('I;16', 7, 3).convert('L'))", "gpu"),
    ("I;16 resized then to L", "wide('I;16', 9, 5).resize((13, 7), 2).convert('L')", DECLINED),
    # A remap makes "P" of an "L" image: what follows in its chain blends indices.
    ("composite after a remap of L",
     "m.image_composite(img('L', 7, 5).remap_palette([(i + 22) % 256 for i in range(256)]),"
     " img('P', 7, 5, seed=2), img('L', 7, 5, seed=3))", "gpu"),
]


def results(gpu):
    script = CASES_SCRIPT.replace("CASES", repr([(n, c) for n, c, _ in CASES]), 1)
    return json.loads(run_child(script.replace("GPU_ACTIVE", str(gpu)))[0])


@pytest.fixture(scope="module")
def runs():
    return results(False), results(True)


@pytest.mark.parametrize("name,code,where", CASES, ids=[c[0] for c in CASES])
def test_gpu_gives_the_cpu_bytes_or_declines_with_a_reason(runs, name, code, where):
    cpu, gpu = runs[0][name], runs[1][name]
    assert cpu[0] != "error", cpu
    assert gpu[:3] == cpu[:3]  # mode, size, bytes
    if where is None:  # computed whole on the host, no pipeline runs
        assert cpu[3:] == gpu[3:] == [None, None]
        return
    assert cpu[3:] == ["cpu", None]
    if where is DECLINED:
        assert gpu[3] == "cpu" and gpu[4], gpu
    else:
        assert gpu[3:] == [where, None]


WAIT_SCRIPT = """
    import json
    import _core_parallel as m

    def rgb(w, h):
        return m.Image.frombytes("RGB", (w, h), bytes((i * 7 + 3) % 256 for i in range(w * h * 3)))

    def rotated(w, h):
        return rgb(w, h).rotate(30, 2, expand=True).tobytes_unpacked()

    cpu = {s: rotated(*s) for s in set(SIZES)}
    m.enable_backend("gpu")
    # Builds the kind's shaders within the default wait; setting the limit
    # below forgets what this run measured, not the shaders.
    rotated(*SIZES[0])
    m.set_pipeline_telemetry(True)
    out = []

    def step(data, size):
        t = m.take_pipeline_telemetry()
        out.append([data == cpu[size] if size else None, t["actual_backend"], t["fallback_reason"]])

    m._set_gpu_wait_limit(LIMIT)
    m._set_gpu_unmeasured_rate(RATE)
    for size in SIZES:
        step(rotated(*size), size)
    m._set_gpu_wait_limit(0)
    m._set_gpu_unmeasured_rate(0)
    step(m.chops_invert(rgb(4, 4)).tobytes_unpacked(), None)
    print(json.dumps(out))
"""

# A rate at which a kind never measured is always admitted.
ADMIT_UNMEASURED = 1e-6


def wait_run(limit, sizes, rate=ADMIT_UNMEASURED):
    script = WAIT_SCRIPT.replace("LIMIT", repr(limit)).replace("SIZES", repr(sizes))
    return json.loads(run_child(script.replace("RATE", repr(rate)), guard=True)[0])


def test_a_batch_estimated_near_the_wait_limit_stays_on_the_cpu():
    # The first batch of a kind is not a measure (it may build shaders); the
    # second and third are, and the large one, a hundred times their work,
    # is estimated from them. Its estimate (0.3s to 0.6s here, idle or busy)
    # stays clear of the share of the limit the device may take, and the
    # small ones' far below it.
    first, *measured, large, after = wait_run(0.25, [(120, 90)] * 3 + [(1200, 900)])
    assert first[:2] == [True, "gpu"]
    assert all(m[:2] == [True, "gpu"] for m in measured), measured
    assert large[:2] == [True, "cpu"]
    assert large[2].startswith("GPU device throughput: the batch would take about ")
    assert large[2].endswith("s of the 0.25s wait limit")
    # The device is still well: it runs the next batch.
    assert after == [None, "gpu", None]


EXPIRED_SCRIPT = """
    import json, time
    import _core_parallel as m

    def rgb(w, h):
        return m.Image.frombytes("RGB", (w, h), bytes((i * 7 + 3) % 256 for i in range(w * h * 3)))

    calls = [lambda: rgb(120, 90).rotate(30, 2, expand=True).tobytes_unpacked(),
             lambda: m.chops_invert(rgb(4, 4)).tobytes_unpacked()]
    cpu = [call() for call in calls]
    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m._set_gpu_unmeasured_rate(1e-6)

    def step(i):
        same = calls[i]() == cpu[i]
        t = m.take_pipeline_telemetry()
        return [same, t["actual_backend"], t["fallback_reason"]]

    m._set_gpu_wait_limit(0.001)
    expired = step(0)
    busy = []
    deadline = time.monotonic() + 200
    while True:
        again = step(0)
        if again[2] != BUSY or time.monotonic() > deadline:
            break
        busy.append(again)
        time.sleep(0.02)
    # The default wait, with nothing measured.
    m._set_gpu_wait_limit(0)
    print(json.dumps([expired, busy, again, step(1)]))
""".replace("BUSY", repr(BUSY))


def test_an_expired_wait_gives_the_cpu_result_and_keeps_the_device():
    # The batch whose wait expired is computed on the host, and so is every
    # batch while the device still runs the work given up on; then batches
    # of the expired kind and size stay on the host, and others run on the
    # device again.
    expired, busy, again, after = json.loads(run_child(EXPIRED_SCRIPT, guard=True, timeout=300)[0])
    assert expired == [True, "cpu", "GPU readback timed out after 0.001s: "
                                    "device did not complete the submission"]
    assert all(b == [True, "cpu", BUSY] for b in busy), busy
    assert again == [True, "cpu", "GPU device throughput: a batch of this kind outlasted "
                                  "the 0.001s wait limit"]
    assert after == [True, "gpu", None]


def test_a_bicubic_rotation_after_nearest_ones_is_not_admitted_on_their_measure():
    # In a fresh process, at the rate a kind never measured is estimated
    # at: the nearest rotations' timing says nothing of the bicubic one,
    # which would outlast the wait on the software device. A wait that ran
    # out would name the timeout as its reason, so the child's bound only
    # guards against a hang.
    out = json.loads(run_child("""
        import json
        import _core_parallel as m
        im = m.Image.frombytes("RGB", (640, 480), bytes(i * 7 % 251 for i in range(921600)))

        def sequence():
            for angle in (30, 60, 90, 120):
                yield im.rotate(angle, 0, True)
            yield im.rotate(-157.86, 3, True, None, None, None)
            yield m.chops_invert(im)

        cpu = [r.tobytes_unpacked() for r in sequence()]
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        runs = []
        for r, want in zip(sequence(), cpu):
            same = r.tobytes_unpacked() == want
            t = m.take_pipeline_telemetry()
            runs.append([same, t["actual_backend"], t["fallback_reason"]])
        print(json.dumps(runs))
    """, guard=True)[0])
    *nearest, bicubic, after = out
    assert nearest == [[True, "gpu", None]] * 4
    assert bicubic[:2] == [True, "cpu"]
    assert bicubic[2].startswith("GPU device throughput: the batch would take about ")
    assert bicubic[2].endswith("s of the 30s wait limit")
    assert after == [True, "gpu", None]


def test_a_quad_on_the_geometry_road_is_not_admitted_on_the_uniform_roads_measure():
    # Identity quads 928 wide take the uniform road (the shader evaluates
    # the map) and teach its rate. At 927, whose reciprocal is inexact in
    # binary64, they sample at host-computed positions in emulated binary64,
    # many times slower on the software device: judged as a kind never
    # measured, at the pessimistic rate, the batch stays on the host before
    # anything is submitted. The child's bounds only guard against a hang or
    # a runaway allocation.
    out = json.loads(run_child("""
        import json, resource
        import _core_parallel as m
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 30), resource.RLIM_INFINITY))

        def quad(w, h):
            data = bytes((i * 7 + 3) % 256 for i in range(w * h * 3))
            im = m.Image.frombytes("RGB", (w, h), data)
            return im.transform((w, h), 3, (0, 0, 0, h, w, h, w, 0), 2).tobytes_unpacked()

        sizes = [(928, 160), (928, 160), (928, 300), (927, 300)]
        cpu = [quad(*s) for s in sizes]
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        runs = []
        for s, want in zip(sizes, cpu):
            same = quad(*s) == want
            t = m.take_pipeline_telemetry()
            kinds = m._gpu_estimate_kinds()[0]
            runs.append([same, t["actual_backend"], t["fallback_reason"], kinds])
        print(json.dumps(runs))
    """, timeout=600, guard=True)[0])
    *uniform, geometry = out
    # One kind, measured on its second batch and admitted at 928 x 300 by it.
    assert uniform == [[True, "gpu", None, 1]] * 3
    # 927 x 300 x 4 taps at 20 us.
    assert geometry == [True, "cpu", "GPU device throughput: the batch would take about 22.2s "
                                     "of the 30s wait limit", 2]


FIRST_CONTACT = """
    import json, random
    import _core_parallel as m
    W, H = SIZE
    src = m.Image.frombytes("RGB", (W, H), random.Random(7).randbytes(W * H * 3))
    small = m.Image.frombytes("RGB", (8, 8), bytes(range(192)))

    def call():
        return CALL

    cpu = call().tobytes_unpacked()
    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    same = call().tobytes_unpacked() == cpu
    t = m.take_pipeline_telemetry()
    m.chops_invert(small).tobytes_unpacked()
    after = m.take_pipeline_telemetry()
    print(json.dumps([same, t["actual_backend"], t["fallback_reason"], "gpu" in m.active_backends(),
                      after["actual_backend"], after["fallback_reason"]]))
"""


@pytest.mark.parametrize("size, call, backend", [
    ((2000, 1500), "m.chops_invert(src)", "gpu"),
    ((2000, 1500), "src.resize((1000, 750), 0)", "gpu"),
    ((1400, 1000), "src.rotate(30, 3)", None),
    ((1400, 1000), "src.gaussian_blur(5)", None),
    ((1400, 1000), "src.median_filter(5)", None),
])
def test_a_large_first_batch_is_judged_by_what_the_device_shows_for_its_kind(size, call, backend):
    # In a fresh process nothing is measured: the kind is timed on a sample
    # of its own work, or kept on the host where a sample would cost more
    # than the batch there. Either way no wait runs out and the device stays
    # in use. The bound only guards against a hang.
    script = FIRST_CONTACT.replace("SIZE", repr(size)).replace("CALL", call)
    same, ran, reason, enabled, after, after_reason = json.loads(
        run_child(script, timeout=60, guard=True)[0])
    assert same
    if backend:
        assert [ran, reason] == [backend, None]
    else:
        assert reason is None or "timed out" not in reason, reason
    assert enabled and [after, after_reason] == ["gpu", None]


# "1" images given values other than 0 and 255 inside the batch, then
# resized: the CPU thresholds the resize's input, so every back-end set must
# give its bytes, chained and step by step.
BILEVEL_SCRIPT = """
    import hashlib, json
    import _core_parallel as m

    def grey():
        return m.Image.frombytes("L", (9, 7), bytes((i * 53 + 11) % 256 for i in range(63)))

    def poked(size, f):
        im = grey().convert("1").resize(size, f)
        im.putpixel_mode((4, 6), 1)
        return im

    CHAINS = {
        "putpixel, nearest": lambda: poked((11, 9), 0).resize((17, 17), 0),
        "putpixel, bilinear": lambda: poked((11, 9), 2).resize((17, 17), 2),
        "pad 128, bilinear": lambda: m.ops_pad(grey().convert("1"), (9, 11), 0, 128,
                                               (0.5, 0.5)).resize((13, 13), 2),
        "resize, pad 128, nearest": lambda: m.ops_pad(grey().convert("1").resize((6, 5), 0),
                                                      (6, 9), 0, 128, (0.5, 0.5)).resize((7, 7), 0),
        "pad 128, transpose, cover": lambda: m.ops_cover(m.ops_pad(grey().convert("1"), (9, 11), 0,
                                                                   128, (0.5, 0.5)).transpose(2),
                                                         (5, 5), 0),
        # Only 0 and 255 reach every resize.
        "binary": lambda: m.ops_pad(grey().convert("1").resize((6, 5), 0), (6, 9), 0, 255,
                                    (0.5, 0.5)).resize((7, 7), 0),
    }

    m.set_pipeline_telemetry(True)
    out = {}
    for names in (["cpu"], ["gpu", "cpu"], ["gpu", "simd", "cpu"]):
        for n in ("cpu", "gpu", "simd"):
            (m.enable_backend if n in names else m.disable_backend)(n)
        for name, make in CHAINS.items():
            r = make()
            raw = r.tobytes_unpacked()
            t = m.take_pipeline_telemetry() or {}
            values = sorted({r.getpixel_formatted((x, y)) for x in range(r.size[0])
                             for y in range(r.size[1])})
            out.setdefault(name, []).append([r.mode, list(r.size), raw.hex(), values,
                                             t.get("actual_backend")])
    print(json.dumps(out))
"""


# What a process ran before, and how busy the machine is, never keeps a kind
# the device runs well within its wait off the device: neither after batches
# of it so small that their time is all fixed cost, nor at first contact.
KINDS = [
    ("gaussian blur", "im.gaussian_blur(5)"),
    ("box blur", "im.box_blur(5)"),
    ("median", "im.median_filter(5)"),
    ("min", "im.min_filter(5)"),
    ("rank", "im.rank_filter(3, 2)"),
    ("5x5 kernel", 'im.filter_name("SMOOTH_MORE")'),
    ("3x3 kernel", 'im.filter_name("SHARPEN")'),
    ("unsharp mask", "im.unsharp_mask(2, 150, 3)"),
    ("bicubic enlargement", "im.resize((im.size[0] * 2, im.size[1] * 2), 3)"),
    ("bilinear reduction", "im.resize((im.size[0] // 3 or 1, im.size[1] // 3 or 1), 2)"),
    ("nearest rotation", "im.rotate(30, 0, True)"),
]

AFTER_TINY = """
    import json, random, resource
    import _core_parallel as m

    def image(w, h):
        return m.Image.frombytes("RGB", (w, h), random.Random(w * 1000 + h).randbytes(w * h * 3))

    def call(im):
        return CALL

    tiny = [image(w, h) for w, h in ((1, 1), (2, 2), (3, 2), (4, 4), (7, 3), (8, 8), (16, 16))]
    tiny = tiny if AFTER else []
    large = image(600, 600)
    cpu = [call(im).tobytes_unpacked() for im in tiny + [large]]
    m.enable_backend("gpu")
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    limit = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 30), limit))
    m.set_pipeline_telemetry(True)
    out = []
    for im, want in zip(tiny + [large], cpu):
        same = call(im).tobytes_unpacked() == want
        t = m.take_pipeline_telemetry()
        out.append([same, t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""


def test_bilevel_values_made_in_the_batch_are_resized_as_the_cpu_does():
    out = json.loads(run_child(BILEVEL_SCRIPT)[0])
    for name, (cpu, gpu, gpu_simd) in out.items():
        assert cpu[3] == [0, 255], (name, cpu)
        assert gpu[:4] == cpu[:4] and gpu_simd[:4] == cpu[:4], name
        assert cpu[4] == "cpu"
        assert gpu[4] == gpu_simd[4] == ("gpu" if name == "binary" else "cpu"), (name, gpu)


@pytest.mark.parametrize("call", [k[1] for k in KINDS], ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("after", [True, False], ids=["after tiny batches", "at first contact"])
def test_a_kind_the_device_runs_well_within_its_wait_runs_there(call, after):
    script = AFTER_TINY.replace("CALL", call).replace("AFTER", str(after))
    *tiny, large = json.loads(run_child(script, timeout=120, guard=True)[0])
    assert [r[0] for r in tiny] == [True] * (7 if after else 0)
    assert large == [True, "gpu", None]
