"""Pastes, composites, merges, put and extract operations, histograms and
lookup tables with the GPU active give the CPU-only bytes on random images;
the ones the GPU road takes (getchannel, putalpha, putpixel, equalize,
autocontrast, byte-table point, color3dlut, and pastes, composites, merges,
put data and put alpha from an image inside a batch) run there and name their
shader files."""

import numpy as np
import pytest

import _core_parallel as m
from test_gpu_device import cpu_and_gpu, run_child

Image = m.Image


class Wrap:  # the front's image wrapper, as image arguments arrive
    def __init__(self, inner):
        self._inner_image = inner

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(81)

    class Wrap:  # the front's image wrapper, as image arguments arrive
        def __init__(self, inner):
            self._inner_image = inner

    def image(mode, w, h):
        data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
        im = m.Image.frombytes("L" if mode == "1" else mode, (w, h), data)
        return im.convert("1") if mode == "1" else im

    out = []
    def record(name, mode, size, call, target=None):
        try:
            res = call()
            if res is None:  # the call changed `target` in place
                res = target
            raw = res.tobytes_unpacked()
        except Exception as e:  # refused by the front, before any back end
            out.append([name, mode, size, "refused", type(e).__name__ + ": " + str(e)])
            return
        t = m.take_pipeline_telemetry() or {}  # none where no pipeline ran
        out.append([name, mode, size, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t.get("actual_backend"), t.get("fallback_reason")])

    identity = [float(v) for z in (0, 1) for y in (0, 1) for x in (0, 1) for v in (x, y, z)]
    for w, h in ((37, 23), (5, 1), (1023, 3)):
        for mode in ("L", "LA", "RGB", "RGBA"):
            a = image(mode, w, h)
            for c in range(len(mode)):
                record("getchannel", mode, [w, h], lambda: a.getchannel(c))
            t = image(mode, w, h)
            record("putalpha", mode, [w, h], lambda: t.putalpha_input(77), t)
            for alpha_mode in ("L", "1"):
                t = m.ops_mirror(image(mode, w, h))
                t.putalpha_input(Wrap(image(alpha_mode, w, h)))
                record("batched_putalpha %s" % alpha_mode, mode, [w, h], lambda: m.ops_flip(t))
            for data in (bytes(rng.randrange(256) for _ in range(w * h)),
                         bytes(rng.randrange(256) for _ in range(w * h // 2 + 1))):
                t = m.ops_mirror(image(mode, w, h))
                t.putdata_formatted(data)
                record("batched_putdata", mode, [w, h], lambda: m.ops_flip(t))
            t = image(mode, w, h)
            value = 9 if mode == "L" else (1, 2, 3, 4)[:len(mode)]
            record("putpixel", mode, [w, h], lambda: t.putpixel_mode((w - 1, h - 1), value), t)
            src = image(mode, 11, 7)
            for mask_mode in (None, "1", "L", "RGBA"):
                mask = image(mask_mode, 11, 7) if mask_mode else None
                for box in ((2, 0), (-3, -2), (w - 4, h - 1), (w, 0)):
                    t = image(mode, w, h)
                    record("paste %s %s" % (mask_mode, box), mode, [w, h],
                           lambda: t.paste(Wrap(src), box, mask and Wrap(mask)), t)
                    # Between other operations the paste is one step of a batch.
                    t = m.ops_mirror(image(mode, w, h))
                    t.paste(Wrap(src), box, mask and Wrap(mask))
                    record("batched_paste %s %s" % (mask_mode, box), mode, [w, h],
                           lambda: m.ops_mirror(t))
            b = image(mode, w, h)
            if mode in ("LA", "RGBA"):
                record("image_alpha_composite", mode, [w, h], lambda: m.image_alpha_composite(a, b))
                record("batched_alpha_composite", mode, [w, h],
                       lambda: m.image_alpha_composite(m.ops_mirror(a), b))
            for mask_mode in ("1", "L", "RGBA"):
                record("image_composite %s" % mask_mode, mode, [w, h],
                       lambda: m.image_composite(a, b, image(mask_mode, w, h)))
                record("batched_composite %s" % mask_mode, mode, [w, h],
                       lambda: m.ops_mirror(m.image_composite(m.ops_mirror(a), b,
                                                              image(mask_mode, w, h))))
            record("image_merge", mode, [w, h],
                   lambda: m.image_merge(mode, [Wrap(image("L", w, h)) for _ in mode]))
            record("batched_merge", mode, [w, h],
                   lambda: m.ops_mirror(m.image_merge(mode, [Wrap(image("L", w, h)) for _ in mode])))
            record("ops_equalize", mode, [w, h], lambda: m.ops_equalize(a, None))
            record("ops_autocontrast", mode, [w, h], lambda: m.ops_autocontrast(a, 2, None))
            for mask_mode in ("1", "L"):
                mask = Wrap(image(mask_mode, w, h))
                record("ops_equalize mask", mode, [w, h], lambda: m.ops_equalize(a, mask))
                record("ops_autocontrast mask", mode, [w, h],
                       lambda: m.ops_autocontrast(a, 49, mask))
            record("ops_equalize then invert", mode, [w, h],
                   lambda: m.ops_invert(m.ops_equalize(m.ops_mirror(a), None)))
            record("point", mode, [w, h],
                   lambda: a.point([rng.randrange(256) for _ in range(256 * len(mode))]))
            if mode in ("RGB", "RGBA"):
                record("color3dlut", mode, [w, h],
                       lambda: a.color3dlut((2, 2, 2), identity, 3, None))
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""

ON_THE_ROAD = {"getchannel", "putalpha", "putpixel", "ops_equalize", "ops_autocontrast", "point",
               "color3dlut", "batched_paste", "batched_alpha_composite", "batched_composite",
               "batched_merge", "batched_putalpha", "batched_putdata"}
# Lone composites, merges and pastes take the native roads on the stored bytes.
NATIVE = {"image_alpha_composite", "image_composite", "image_merge", "paste"}


def test_every_call_gives_the_cpu_bytes_and_the_road_runs_on_the_gpu():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(DIFFERENTIAL)
    assert cpu_files == []
    assert len(gpu) == len(cpu)
    on_gpu = set()
    for c, g in zip(cpu, gpu):
        if c[3] == "refused":
            assert g == c
            continue
        assert g[:6] == c[:6], g  # same mode, size and bytes
        if g[6] == "gpu":
            on_gpu.add(g[0].split(" ")[0])
        if g[0].split(" ")[0] in ON_THE_ROAD:
            assert g[6:] == ["gpu", None], g
    assert ON_THE_ROAD <= on_gpu <= ON_THE_ROAD | NATIVE
    # The road's shaders; the native roads name their own.
    assert {"extract_band.wgsl", "put_alpha.wgsl", "put_pixel.wgsl", "eval.wgsl", "point_op.wgsl",
            "color_3dlut.wgsl", "histogram_clear.wgsl", "equalize_histogram.wgsl",
            "equalize_cdf.wgsl", "autocontrast_cutoff.wgsl", "paste.wgsl", "alpha_composite.wgsl",
            "composite_module.wgsl", "merge.wgsl", "put_data.wgsl", "put_alpha_data.wgsl"} <= set(files)


# Spread and noise draw from the process-wide generator, so each side runs in
# a fresh process; a batch the road refuses ("I;16") must leave the generator
# as the host finds it, or every later draw would differ.
RANDOM_EFFECTS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(83)

    def image(mode, w, h):
        size = {"P": 1, "I;16": 2}.get(mode, len(mode))
        data = bytes(rng.randrange(256) for _ in range(w * h * size))
        return m.Image.frombytes("L", (w, h), data).convert("P") if mode == "P" else \\
            m.Image.frombytes(mode, (w, h), data)

    out = []
    def record(name, mode, res):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}
        out.append([name, mode, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t.get("actual_backend"), t.get("dispatch_count"), t.get("fallback_reason")])

    for w, h in ((37, 23), (5, 1), (1023, 3)):
        for mode in ("L", "LA", "RGB", "RGBA", "P", "I;16"):
            a = image(mode, w, h)
            record("spread", mode, a.effect_spread(5))
            record("spread then mirror", mode, m.ops_mirror(a.effect_spread(3)))
            record("spread twice", mode, a.effect_spread(3).effect_spread(8))
            record("identity spread", mode, a.effect_spread(1))
            record("identity spread", mode, a.effect_spread(0))
        record("noise", "L", m.Image.effect_noise_from_size((w, h), 20.0))
        record("noise then spread", "L", m.Image.effect_noise_from_size((w, h), 7.5).effect_spread(4))
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""


def test_seeded_spread_and_noise_give_the_cpu_bytes_and_keep_the_generator_in_step():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(RANDOM_EFFECTS)
    assert cpu_files == []
    assert len(gpu) == len(cpu) == 3 * (6 * 5 + 2)
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g  # same mode, size and bytes
        name, mode = g[0], g[1]
        if name == "identity spread":
            if mode != "I;16":
                assert g[5:7] == ["gpu", 0], g  # no dispatch
        elif mode == "I;16":
            assert g[5:] == ["cpu", None, "GPU logical-mode operation contract is not proven"], g
        else:
            assert g[5] == "gpu" and g[7] is None, g
            assert g[6] == len(name.split(" then ")) + name.endswith("twice"), g
    assert {"effect_spread.wgsl", "effect_noise.wgsl"} <= set(files)


# Leading drawing operations are drawn on the host; the device copies the
# drawn canvas, so a drawing after another operation stays on the host.
DRAWING = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(51)

    def image(mode, w, h):
        return m.Image.frombytes(mode, (w, h),
                                 bytes(rng.randrange(256) for _ in range(w * h * len(mode))))

    out = []
    def record(name, mode, res):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}
        out.append([name, mode, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t.get("actual_backend"), t.get("dispatch_count"), t.get("fallback_reason")])

    def shapes(d, c):
        d.line((0, 0, 31, 17), c(2), 3)
        d.ellipse((-3, -2, 28, 12), c(4), c(5), 2)
        d.point([(1, 0), (3, 0), (1, 0)], c(6))

    for w, h in ((37, 23), (5, 1), (1023, 3)):
        for mode, ink in (("L", None), ("LA", None), ("RGB", None), ("RGB", "RGBA"),
                          ("RGBA", None)):
            n = len(ink or mode)
            c = lambda k: (37 * k) % 256 if n == 1 else tuple((41 * k + 13 * i) % 256
                                                                 for i in range(n))
            a = image(mode, w, h)
            d = m.ImageDraw(a, ink) if ink else m.ImageDraw(a)
            d.rectangle((2, 1, 20, 30), c(1), None, 1)
            record("one shape", mode, d.image)
            d = m.ImageDraw(a, ink) if ink else m.ImageDraw(a)
            shapes(d, c)
            record("three shapes", mode, d.image)
            d = m.ImageDraw(a, ink) if ink else m.ImageDraw(a)
            shapes(d, c)
            record("three shapes then mirror", mode, m.ops_mirror(d.image))
            d = m.ImageDraw(m.ops_mirror(a), ink) if ink else m.ImageDraw(m.ops_mirror(a))
            shapes(d, c)
            record("mirror then shapes", mode, d.image)
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""


def test_leading_drawing_gives_the_cpu_bytes_on_the_gpu():
    (cpu, _), (gpu, files) = cpu_and_gpu(DRAWING)
    assert len(gpu) == len(cpu) == 3 * 5 * 4
    # The last canvas holds every leading drawing: one copy.
    dispatches = {"one shape": 1, "three shapes": 1, "three shapes then mirror": 2}
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g  # same mode, size and bytes
        if g[0] in dispatches:
            assert g[5:] == ["gpu", dispatches[g[0]], None], g
        else:
            assert g[5:] == ["cpu", None, "GPU does not support DrawLine after another operation"], g
    assert {"draw.wgsl", "mirror.wgsl"} <= set(files)


def test_a_source_and_mask_pasted_twice_are_uploaded_once():
    lines = run_child("""
        import random
        import _core_parallel as m

        class Wrap:
            def __init__(self, inner):
                self._inner_image = inner

        rng = random.Random(7)
        def image(mode, w, h):
            return m.Image.frombytes(mode, (w, h),
                                     bytes(rng.randrange(256) for _ in range(w * h * len(mode))))

        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        a, src, mask = image("RGB", 37, 23), Wrap(image("RGB", 11, 7)), Wrap(image("L", 11, 7))
        for pastes in (1, 3):
            t = m.ops_mirror(a)
            for k in range(pastes):
                t.paste(src, (3 * k, k), mask)
            m.ops_flip(t).tobytes_unpacked()
            tel = m.take_pipeline_telemetry()
            print(tel["actual_backend"], tel["dispatch_count"], tel["resource"]["auxiliary_bytes"])
    """)
    # The source and the mask once each: 77 words, rounded up to 512 bytes.
    assert lines == ["gpu 3 1024", "gpu 5 1024"]


# Pastes through a premultiplied ("RGBa") mask: the source plus what the mask
# leaves of the destination, saturating at 255.
PREMULTIPLIED_MODES = ["L", "LA", "RGB", "RGBA", "CMYK", "HSV", "YCbCr", "P", "PA", "1"]

RGBA_MASK_PASTES = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(127)

    class Wrap:
        def __init__(self, inner):
            self._inner_image = inner

    def image(mode, w, h):
        data = bytes(rng.randrange(256) for _ in range(w * h * 4))
        return m.Image.frombytes("RGBA", (w, h), data).convert(mode)

    out = []
    def record(name, mode, res):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}
        out.append([name, mode, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t.get("actual_backend")])

    base = m.Image.new("RGB", (1, 1), (100, 100, 100))
    base.paste(Wrap(m.Image.new("RGB", (1, 1), (200,) * 3)), None,
               Wrap(m.Image.frombytes("RGBa", (1, 1), bytes([0, 0, 0, 1]))))
    print(json.dumps(list(base.tobytes_unpacked())))
    for mode in MODES:
        mask = Wrap(m.Image.frombytes("RGBa", (64, 64), bytes(rng.randrange(256)
                                                              for _ in range(64 * 64 * 4))))
        src = image(mode, 64, 64)
        colour = image(mode, 1, 1).getpixel_formatted((0, 0))
        for name, lead in (("paste", lambda im: im), ("batched paste", m.ops_mirror)):
            t = lead(image(mode, 64, 64))
            t.paste(Wrap(src), (0, 0), mask)
            record(name, mode, t)
            t = lead(image(mode, 64, 64))
            t.paste(colour, (0, 0, 64, 64), mask)
            record(name + " colour", mode, t)
    print(json.dumps(out))
""".replace("MODES", repr(PREMULTIPLIED_MODES))


def test_pastes_through_a_premultiplied_mask_saturate_on_the_gpu_as_on_the_cpu():
    (cpu_repro, cpu), (gpu_repro, gpu) = cpu_and_gpu(RGBA_MASK_PASTES)
    # 200 + 100·254/255 passes 255.
    assert cpu_repro == gpu_repro == [255, 255, 255]
    assert len(gpu) == len(cpu) == 4 * len(PREMULTIPLIED_MODES)
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g  # same mode, size and bytes
    # Every mode's lone pastes run on the device.
    assert {g[1] for g in gpu if g[0].startswith("paste") and g[5] == "gpu"} == \
        set(PREMULTIPLIED_MODES)


@pytest.mark.parametrize("simd", [False, True])
@pytest.mark.parametrize("mode", ["L", "RGB"])
def test_a_premultiplied_mask_adds_the_source_to_what_it_leaves(backends, simd, mode):
    backends(simd)
    rng = np.random.default_rng(127)
    n = len(mode)
    d = rng.integers(0, 256, (16, 16, n), dtype=np.uint16)
    s = rng.integers(0, 256, (16, 16, n), dtype=np.uint16)
    mask = rng.integers(0, 256, (16, 16, 4), dtype=np.uint8)
    mask[0, :4, 3] = (0, 1, 254, 255)
    a = mask[..., 3:].astype(np.uint32)
    left = (2 * d * (255 - a) + 255) // 510  # d·(255 − a)/255, rounded
    for colour in (False, True):
        src = s[:1, :1] if colour else s
        want = np.minimum(src + left, 255).astype(np.uint8)
        t = Image.frombytes(mode, (16, 16), d.astype(np.uint8).tobytes())
        m_img = Wrap(Image.frombytes("RGBa", (16, 16), mask.tobytes()))
        if colour:
            value = int(s[0, 0, 0]) if n == 1 else tuple(int(v) for v in s[0, 0])
            t.paste(value, (0, 0, 16, 16), m_img)
        else:
            t.paste(Wrap(Image.frombytes(mode, (16, 16), s.astype(np.uint8).tobytes())), (0, 0),
                    m_img)
        assert t.tobytes_unpacked() == want.tobytes(), colour
