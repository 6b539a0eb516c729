"""Pipelines on the vectorised back end: point tables and the two-image
channel operations give the CPU's bytes, report "simd" with their paths,
and whatever the back end cannot take runs on the CPU with a stated reason."""
import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image

SCALED = ["add", "subtract"]
PLAIN = ["multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light",
         "soft_light", "add_modulo", "subtract_modulo"]
LOGICAL = ["logical_and", "logical_or", "logical_xor"]
BANDS = {"1": 1, "L": 1, "P": 1, "LA": 2, "La": 2, "RGB": 3, "YCbCr": 3, "HSV": 3, "RGBA": 4, "CMYK": 4}
GUARD = "exact host semantic control: SIMD image-layout guard for {}"


def noise(mode, size, seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * BANDS[mode], dtype=np.uint8)
    if mode == "1":
        return Image.frombytes("L", size, data.tobytes()).convert("1")
    if mode == "P":
        return Image.frombytes("L", size, data.tobytes()).convert("P")
    return Image.frombytes(mode, size, data.tobytes())


def chop(name, a, b, scale=1.0, offset=0):
    fn = getattr(m, "chops_" + name)
    return fn(a, b, scale, offset) if name in SCALED else fn(a, b)


def on_both(backends, make):
    """Bytes of make() on the CPU alone, then on SIMD with its telemetry."""
    backends(False)
    cpu = make().tobytes_unpacked()
    m.take_pipeline_telemetry()
    backends(True)
    simd = make().tobytes_unpacked()
    return cpu, simd, m.take_pipeline_telemetry()


def assert_simd(t, key):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    [op] = t["operation_telemetry"]
    assert op["operation"] == key
    assert op["path"] == "vector" and op["vector_block_count"] > 0


SIZES = [(7, 1), (517, 509)]  # the second is past 262,144 pixels


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "P"])
def test_point_tables_match_the_cpu(backends, mode, size):
    rng = np.random.default_rng(BANDS[mode] * 1000 + size[0])
    table = rng.integers(0, 256, size=256 * BANDS[mode], dtype=np.uint8).tolist()
    src = noise(mode, size, 1)
    cpu, simd, t = on_both(backends, lambda: src.point(table))
    assert simd == cpu
    assert_simd(t, "Eval")


KEYS = [(name, mode) for name in SCALED + PLAIN for mode in ["L", "LA", "RGB", "RGBA", "CMYK"]]
KEYS += [(name, "1") for name in LOGICAL]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("name, mode", KEYS)
def test_channel_operations_match_the_cpu(backends, name, mode, size):
    a, b = noise(mode, size, 2), noise(mode, size, 3)
    cpu, simd, t = on_both(backends, lambda: chop(name, a, b))
    assert simd == cpu
    assert_simd(t, "".join(w.capitalize() for w in name.split("_")))


@pytest.mark.parametrize("scale, offset", [(2.0, 0), (0.5, -3), (3.0, 17), (0.0, 0)])
@pytest.mark.parametrize("name", SCALED)
def test_scaled_add_and_subtract_match_the_cpu(backends, name, scale, offset):
    a, b = noise("RGB", (33, 5), 4), noise("RGB", (33, 5), 5)
    cpu, simd, t = on_both(backends, lambda: chop(name, a, b, scale, offset))
    assert simd == cpu
    assert t["operation_telemetry"][0]["scalar_tail_count"] == 3 * 5  # rows of 99 bytes


@pytest.mark.parametrize("name, size", [("multiply", (2048, 2049)), ("soft_light", (1024, 1025))])
def test_large_blends_match_the_cpu(backends, name, size):
    # 4 MiB and 1 MiB and more: the chunked kernels.
    a, b = noise("L", size, 6), noise("L", size, 7)
    cpu, simd, t = on_both(backends, lambda: chop(name, a, b))
    assert simd == cpu
    assert_simd(t, "Multiply" if name == "multiply" else "SoftLight")


def test_every_pair_equals_the_formulas(backends):
    backends(True)
    a = np.repeat(np.arange(256, dtype=np.int64), 256).reshape(256, 256)
    b = np.tile(np.arange(256, dtype=np.int64), 256).reshape(256, 256)
    ia = Image.frombytes("L", (256, 256), a.astype(np.uint8).tobytes())
    ib = Image.frombytes("L", (256, 256), b.astype(np.uint8).tobytes())
    s = 255 - (255 - a) * (255 - b) // 255
    want = {
        "add": np.minimum(a + b, 255), "subtract": np.maximum(a - b, 0),
        "multiply": a * b // 255, "screen": 255 - (255 - a) * (255 - b) // 255,
        "darker": np.minimum(a, b), "lighter": np.maximum(a, b), "difference": abs(a - b),
        "overlay": np.where(a < 128, a * b // 127, 255 - (255 - a) * (255 - b) // 127),
        "hard_light": np.where(b < 128, a * b // 127, 255 - (255 - a) * (255 - b) // 127),
        "soft_light": np.minimum((255 - a) * a * b // 65536 + a * s // 255, 255),
        "add_modulo": (a + b) % 256, "subtract_modulo": (a - b) % 256,
    }
    for name, w in want.items():
        got = np.frombuffer(chop(name, ia, ib).tobytes_unpacked(), np.uint8).reshape(256, 256)
        assert np.array_equal(got, w.astype(np.uint8)), name
        assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


@pytest.mark.parametrize("name, peer", [("add", cv2.add), ("subtract", cv2.subtract),
                                        ("darker", cv2.min), ("lighter", cv2.max),
                                        ("difference", cv2.absdiff)])
def test_saturating_keys_agree_with_opencv(backends, name, peer):
    backends(True)
    rng = np.random.default_rng(8)
    x = rng.integers(0, 256, size=(61, 37, 3), dtype=np.uint8)
    y = rng.integers(0, 256, size=(61, 37, 3), dtype=np.uint8)
    a, b = Image.frombytes("RGB", (37, 61), x.tobytes()), Image.frombytes("RGB", (37, 61), y.tobytes())
    got = np.frombuffer(chop(name, a, b).tobytes_unpacked(), np.uint8).reshape(x.shape)
    assert np.array_equal(got, peer(x, y))
    assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


def test_point_agrees_with_opencv_lut(backends):
    backends(True)
    rng = np.random.default_rng(9)
    x = rng.integers(0, 256, size=(19, 23, 3), dtype=np.uint8)
    tables = rng.integers(0, 256, size=(3, 256), dtype=np.uint8)
    got = Image.frombytes("RGB", (23, 19), x.tobytes()).point(tables.reshape(-1).tolist())
    got = np.frombuffer(got.tobytes_unpacked(), np.uint8).reshape(x.shape)
    assert np.array_equal(got, cv2.LUT(x, np.ascontiguousarray(tables.T).reshape(256, 1, 3)))
    assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


def test_identity_table_is_a_native_copy(backends):
    backends(True)
    src = noise("RGB", (5, 3), 10)
    assert src.point(list(range(256)) * 3).tobytes_unpacked() == src.tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    [op] = t["operation_telemetry"]
    # A trailing point operation is a run of one: its record reads "vector",
    # but the identity mapping is a plain copy with no vector work.
    assert (op["path"], op["vector_block_count"]) == ("vector", 0)
    assert t["resource"]["fused_operation_count"] == 1


REFUSED = [
    ("Multiply", lambda: m.chops_multiply(noise("L", (7, 2), 1), noise("L", (7, 3), 2))),
    ("Add", lambda: m.chops_add(noise("L", (9, 2), 1), noise("L", (9, 2), 2), float("nan"), 0)),
    ("Add", lambda: m.chops_add(noise("L", (7, 2), 1), noise("L", (7, 2), 2), 2.0, 0)),
    ("Screen", lambda: m.chops_screen(noise("La", (5, 2), 1), noise("La", (5, 2), 2))),
    ("Eval", lambda: noise("La", (5, 2), 1).point(list(range(255, -1, -1)) * 2)),
]


@pytest.mark.parametrize("key, make", REFUSED)
def test_refusals_run_on_the_cpu_with_the_guard_reason(backends, key, make):
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["actual_backend"] == "cpu"
    assert t["fallback_reason"] == GUARD.format(key)


def test_refusal_between_simd_steps_hands_off(backends):
    a, b = noise("L", (9, 4), 1), noise("L", (9, 4), 2)

    def make():
        return m.chops_add(chop("multiply", a, b), b, float("inf"), 0).point(list(range(255, -1, -1)))
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert [o["operation"] for o in t["operation_telemetry"]] == ["Multiply", "Add", "Eval"]
    assert t["operation_telemetry"][1]["path"] == "cpu"
    assert t["actual_backend"] == "simd"


def test_batches_leave_a_debug_record():
    # A fresh process: the bridge keeps the first level it sees for a logger.
    script = textwrap.dedent("""
        import logging
        import _core_parallel as m
        records = []
        class Collect(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logger = logging.getLogger("quarne_rs.compute.pool_simd")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Collect(level=1))
        m.enable_backend("simd")
        a = m.Image.frombytes("L", (3, 2), bytes(6))
        m.chops_add(a, a, 1.0, 0).point(list(range(256))).tobytes_unpacked()
        print("\\n".join(records))
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert '[SIMD] 2 op(s) 3x2: ["Add", "Eval"]' in out.stdout.splitlines()


TONE = [
    ("Invert", lambda im: m.ops_invert(im), ["L", "RGB"]),
    ("InvertChops", lambda im: m.chops_invert(im), ["1", "L", "LA", "RGB", "RGBA", "CMYK"]),
    ("Solarize", lambda im: m.ops_solarize(im, 128), ["L", "RGB"]),
    ("Posterize", lambda im: m.ops_posterize(im, 3), ["L", "RGB"]),
    ("Autocontrast", lambda im: m.ops_autocontrast(im, 2, None), ["L", "RGB"]),
    ("Equalize", lambda im: m.ops_equalize(im, None), ["L", "RGB"]),
]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("key, make, mode",
                         [(k, f, mode) for k, f, modes in TONE for mode in modes])
def test_point_image_operations_match_the_cpu(backends, key, make, mode, size):
    src = noise(mode, size, 11)
    cpu, simd, t = on_both(backends, lambda: make(src))
    assert simd == cpu
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    [op] = t["operation_telemetry"]
    assert op["operation"] == key and op["path"] in ("vector", "scalar-lut", "native-copy")


@pytest.mark.parametrize("mask_mode", ["L", "1"])
def test_masked_tone_operations_match_the_cpu(backends, mask_mode):
    class Wrapper:  # what the host package passes: its image object holding ours
        def __init__(self, inner):
            self._inner_image = inner
    src, mask = noise("RGB", (33, 17), 12), Wrapper(noise(mask_mode, (33, 17), 13))
    for make in (lambda: m.ops_equalize(src, mask), lambda: m.ops_autocontrast(src, 1, mask)):
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu
        assert t["actual_backend"] == "simd"


def test_inversion_complements_alpha_too(backends):
    backends(True)
    im = Image.frombytes("RGBA", (1, 1), bytes([10, 20, 30, 40]))
    assert m.chops_invert(im).tobytes_unpacked() == bytes([245, 235, 225, 215])


def test_remap_palette_on_simd(backends):
    def make():
        return Image.frombytes("L", (5, 1), bytes([0, 1, 2, 3, 200])).convert("P").remap_palette([2, 0, 1])
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["actual_backend"] == "simd"


BRIGHTNESS = [1.0, 0.5, 0.125, 2.0, 0.7, 0.3336, 0.0, -1.0, 5e6]
CONTRAST = [1.5, 0.0, -1.0, 0.37]


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV"])
def test_enhancement_matches_the_cpu(backends, mode):
    src = noise(mode, (67, 5), 14)
    cases = [("Brightness", lambda f=f: src.enhance_brightness(f)) for f in BRIGHTNESS]
    if mode not in ("YCbCr", "HSV"):
        cases += [("Contrast", lambda f=f: src.enhance_contrast(f)) for f in CONTRAST]
    for key, make in cases:
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu, key
        assert t["actual_backend"] == "simd" and t["operation_telemetry"][0]["operation"] == key


@pytest.mark.parametrize("key, make", [
    ("Brightness", lambda: noise("RGBA", (9, 2), 1).convert("RGBa").enhance_brightness(1.5)),
    ("Brightness", lambda: noise("L", (9, 2), 1).enhance_brightness(float("nan"))),
    ("Contrast", lambda: noise("RGB", (2, 1), 1).enhance_contrast(1.5)),
    ("Contrast", lambda: noise("RGB", (9, 2), 1).enhance_contrast(1e39)),
    ("ColorSaturation", lambda: noise("RGB", (9, 2), 1).enhance_color(1.5)),
])
def test_enhancement_refusals_run_on_the_cpu(backends, key, make):
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["fallback_reason"] == GUARD.format(key)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "RGBX", "RGBa"])
def test_grayscale_matches_the_cpu(backends, mode, size):
    src = noise("RGBA", size, 15).convert(mode) if mode in ("RGBX", "RGBa") else noise(mode, size, 15)
    cpu, simd, t = on_both(backends, lambda: m.ops_grayscale(src))
    assert simd == cpu
    assert t["actual_backend"] == "simd"
    [op] = t["operation_telemetry"]
    assert op["operation"] == "Grayscale"
    assert op["path"] == ("vector" if op["vector_block_count"] else "scalar-control")
    assert (op["vector_block_count"] == 0) == (mode == "L" or (mode == "YCbCr" and size[0] < 16))


@pytest.mark.parametrize("mid", [None, (128, 0, 255)])
def test_colorize_matches_the_cpu(backends, mid):
    src = noise("L", (517, 509), 16)
    cpu, simd, t = on_both(backends, lambda: m.ops_colorize(src, (10, 20, 30), (250, 200, 100), mid, 20, 127, 230))
    assert simd == cpu
    assert t["actual_backend"] == "simd"


@pytest.mark.parametrize("mode, channels, target", [
    ("RGB", 3, None), ("RGB", 3, "RGBA"), ("RGBA", 3, None), ("RGBA", 4, None), ("CMYK", 4, None),
    ("RGB", 4, "CMYK")])
def test_color3dlut_matches_the_cpu(backends, mode, channels, target):
    rng = np.random.default_rng(17)
    table = rng.uniform(-0.2, 1.2, 17 * 17 * 17 * channels).tolist()
    src = noise(mode, (517, 509), 18)
    cpu, simd, t = on_both(backends, lambda: src.color3dlut((17, 17, 17), table, channels, target))
    assert simd == cpu
    assert t["actual_backend"] == "simd"
    [op] = t["operation_telemetry"]
    assert (op["vector_block_count"], op["scalar_tail_count"]) == (517 * 509 // 8, 517 * 509 % 8)


def test_small_color3dlut_runs_on_the_cpu(backends):
    src = noise("RGB", (7, 1), 19)
    cpu, simd, t = on_both(backends, lambda: src.color3dlut((2, 2, 2), IDENTITY2, None, None))
    assert simd == cpu
    assert t["fallback_reason"] == GUARD.format("Color3DLut")


IDENTITY2 = [float(v) for k in (0, 1) for j in (0, 1) for i in (0, 1) for v in (i, j, k)]

NOISE = """
import _core_parallel as m
m.set_pipeline_telemetry(True)
first, second = {!r}
for backend in (first, second):
    (m.enable_backend if backend == "simd" else m.disable_backend)("simd")
    print(m.Image.effect_noise_from_size((37, 5), 20.0).tobytes_unpacked().hex())
    print(m.take_pipeline_telemetry()["actual_backend"])
"""


def test_noise_draws_the_cpu_sequence_in_fresh_processes():
    def run(order):
        out = subprocess.run([sys.executable, "-c", NOISE.format(order)], check=True,
                             capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        return out.stdout.split()
    simd_then_cpu, cpu_twice = run(("simd", "cpu")), run(("cpu", "cpu"))
    assert simd_then_cpu[1::2] == ["simd", "cpu"] and cpu_twice[1::2] == ["cpu", "cpu"]
    assert simd_then_cpu[0::2] == cpu_twice[0::2]
    assert cpu_twice[0] != cpu_twice[2]


# Pipelines pinned to the vectorised back end: the whole chain runs there,
# mode changes included, or fails before any pixel is computed, naming the
# operation it cannot take.
PINNED_ERROR = "SIMD does not support {} for the current image layout/mode"


@pytest.fixture
def pinned():
    """Runs make() with SIMD as the only back end and the result locked to it."""
    saved = m.active_backends()
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()

    def run(make):
        for n in ("cpu", "gpu"):
            m.disable_backend(n)
        m.enable_backend("simd")
        try:
            return make().lock_active_backend().tobytes_unpacked()
        finally:
            for n in ("cpu", "gpu", "simd"):
                (m.enable_backend if n in saved else m.disable_backend)(n)
    yield run
    m.set_pipeline_telemetry(False)


def cpu_only(make):
    saved = m.active_backends()
    m.disable_backend("simd")
    try:
        return make().tobytes_unpacked()
    finally:
        if "simd" in saved:
            m.enable_backend("simd")


def colorize(im):
    return m.ops_colorize(im, (10, 20, 30), (250, 200, 100), None, 0, 127, 255)


PINNED_RUNS = [
    ("Grayscale then Colorize", lambda: colorize(m.ops_grayscale(noise("RGB", (33, 17), 20)))),
    ("Grayscale, Colorize, Brightness",
     lambda: colorize(m.ops_grayscale(noise("RGB", (33, 17), 21))).enhance_brightness(1.5)),
    ("RGBA Grayscale then Equalize", lambda: m.ops_equalize(m.ops_grayscale(noise("RGBA", (31, 9), 22)), None)),
    ("L to RGB then Brightness", lambda: noise("L", (33, 17), 23).convert("RGB").enhance_brightness(0.7)),
    ("RGB to CMYK then point",
     lambda: noise("RGB", (33, 17), 24).convert("CMYK").point(list(range(255, -1, -1)) * 4)),
    ("L to RGB then Multiply",
     lambda: m.chops_multiply(noise("L", (33, 17), 25).convert("RGB"), noise("RGB", (33, 17), 26))),
    ("RGB to LA then Add",
     lambda: m.chops_add(noise("RGB", (33, 17), 27).convert("LA"), noise("LA", (33, 17), 28), 1.0, 0)),
    ("RGB to YCbCr then Brightness",
     lambda: noise("RGB", (33, 17), 29).convert("YCbCr").enhance_brightness(1.25)),
]


@pytest.mark.parametrize("what, make", PINNED_RUNS, ids=[r[0] for r in PINNED_RUNS])
def test_pinned_pipelines_run_whole_on_simd(pinned, what, make):
    want = cpu_only(make)
    m.take_pipeline_telemetry()
    assert pinned(make) == want
    t = m.take_pipeline_telemetry()
    assert (t["requested_backend"], t["actual_backend"]) == ("simd", "simd")
    assert all(o["path"] not in ("cpu", "unsupported") for o in t["operation_telemetry"])


PINNED_REFUSALS = [
    ("Invert", lambda: m.ops_invert(noise("HSV", (9, 4), 30))),
    ("ColorSaturation", lambda: noise("RGB", (9, 4), 31).enhance_color(1.5)),
    ("Invert", lambda: m.ops_invert(noise("L", (9, 4), 32).convert("I"))),
    ("Invert", lambda: m.ops_invert(noise("RGB", (9, 4), 33).convert("HSV"))),
    ("Grayscale", lambda: m.ops_grayscale(noise("RGB", (9, 4), 34).convert("F"))),
]


@pytest.mark.parametrize("key, make", PINNED_REFUSALS)
def test_pinned_pipelines_fail_at_once_naming_the_operation(pinned, key, make):
    with pytest.raises(NotImplementedError) as e:
        pinned(make)
    assert str(e.value) == PINNED_ERROR.format(key)
    t = m.take_pipeline_telemetry()
    assert [(o["operation"], o["path"]) for o in t["operation_telemetry"]] == [(key, "unsupported")]


def test_pinned_spread_runs_on_rgbx(pinned):
    # The batch takes "RGBX" for spread, so the walk ahead of it must too.
    rng = np.random.default_rng(36)
    src = rng.integers(0, 256, size=(7, 13, 4), dtype=np.uint8)
    src[..., 3] = 255
    im = Image.frombytes("RGBX", (13, 7), src.tobytes())
    out = np.frombuffer(pinned(lambda: im.effect_spread(2)), dtype=np.uint8).reshape(7, 13, 4)
    t = m.take_pipeline_telemetry()
    assert (t["requested_backend"], t["actual_backend"]) == ("simd", "simd")
    # Every pixel comes from the source within two pixels either way.
    for y in range(7):
        for x in range(13):
            near = src[max(y - 2, 0):y + 3, max(x - 2, 0):x + 3].reshape(-1, 4)
            assert (near == out[y, x]).all(axis=1).any(), (x, y)


CONVERT_TARGETS = ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"]
CONVERT_WIDTHS = [1, 7, 15, 17, 33, 1023]


def conversion_source(mode, size, seed):
    if mode == "RGBX":
        return noise("RGBA", size, seed).convert("RGBX")
    if mode == "I;16":
        rng = np.random.default_rng(seed)
        data = rng.integers(0, 1024, size=size[0] * size[1], dtype="<u2")
        return Image.frombytes("I;16", size, data.tobytes())
    return noise(mode, size, seed)


def assert_conversion_on_simd(backends, src, target):
    cpu, simd, t = on_both(backends, lambda: src.convert(target))
    assert simd == cpu, (src.mode, target, src.size)
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    key = "Grayscale" if (src.mode, target) == ("RGB", "L") else "Convert"
    assert [o["operation"] for o in t["operation_telemetry"]] == [key]


@pytest.mark.parametrize("size", [(w, 3) for w in CONVERT_WIDTHS] + [(517, 509)])
@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "RGBX"])
def test_lazy_conversions_match_the_cpu(backends, mode, size):
    src = conversion_source(mode, size, size[0])
    for target in CONVERT_TARGETS:
        if target != mode:
            assert_conversion_on_simd(backends, src, target)


@pytest.mark.parametrize("size", [(7, 3), (517, 509)])
@pytest.mark.parametrize("mode, targets", [("CMYK", ["RGB"]), ("I;16", ["L", "LA", "RGB", "RGBA"])])
def test_cmyk_and_16_bit_conversions_match_the_cpu(backends, mode, targets, size):
    src = conversion_source(mode, size, 3)
    for target in targets:
        assert_conversion_on_simd(backends, src, target)


def test_lab_conversion_runs_on_simd(backends):
    src = noise("RGB", (33, 5), 4)
    cpu, simd, t = on_both(backends, lambda: src.convert("LAB"))
    assert simd == cpu
    assert t["actual_backend"] == "simd"
    [op] = t["operation_telemetry"]
    assert (op["operation"], op["path"]) == ("ConvertLab", "scalar-control")


@pytest.mark.parametrize("mode, pixel, target, expected", [
    ("RGB", (255, 255, 0), "HSV", (42, 255, 255)),
    ("RGB", (255, 0, 1), "HSV", (254, 255, 255)),
    ("RGB", (128, 64, 64), "HSV", (0, 127, 128)),
    ("RGB", (255, 0, 0), "YCbCr", (76, 84, 255)),
    ("RGB", (1, 2, 3), "YCbCr", (1, 128, 127)),
    ("CMYK", (128, 0, 0, 0), "RGB", (127, 255, 255)),
])
def test_conversion_values_on_simd(backends, mode, pixel, target, expected):
    backends(True)
    out = Image.frombytes(mode, (1, 1), bytes(pixel)).convert(target)
    assert tuple(out.tobytes_unpacked()) == expected
    assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


def test_float_and_16_bit_values_on_simd(backends):
    backends(True)
    f = Image.frombytes("RGB", (1, 1), bytes([10, 20, 30])).convert("F")
    assert np.frombuffer(f.tobytes_unpacked(), "<f4")[0] == np.float32(18.149999618530273)
    wide = Image.frombytes("I;16", (2, 1), np.array([300, 65535], "<u2").tobytes())
    assert wide.convert("L").tobytes_unpacked() == bytes([255, 255])
    assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


def test_rgb_to_rgba_records_blocks_and_tail(backends):
    backends(True)
    noise("RGB", (7, 1), 5).convert("RGBA").tobytes_unpacked()
    [op] = m.take_pipeline_telemetry()["operation_telemetry"]
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("vector", 1, 3)


@pytest.mark.parametrize("target", ["L", "LA", "I", "F"])
def test_conversions_from_lab_run_on_the_cpu(backends, target):
    src = noise("RGB", (9, 2), 6)
    cpu, simd, t = on_both(backends, lambda: src.convert("LAB").convert(target))
    assert simd == cpu
    assert t["fallback_reason"] == GUARD.format("Convert")
    assert [o["path"] for o in t["operation_telemetry"]] == ["scalar-control", "cpu"]
