"""Alpha composite, sharpness, spread, merge, band extraction and the eager
generators on the vectorised back end: the CPU's bytes (and for spread the
CPU's generator state), with the paths and counts the back end reports."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
BANDS = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "La": 2, "RGB": 3, "YCbCr": 3, "HSV": 3,
         "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4}


def noise(mode, size, seed, alpha_mix=False):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * BANDS[mode], dtype=np.uint8)
    if alpha_mix:
        # Many alphas 0 and 255, and runs of equal pixels and of equal alphas.
        px = data.reshape(-1, BANDS[mode])
        px[rng.random(len(px)) < 0.2, -1] = 0
        px[rng.random(len(px)) < 0.2, -1] = 255
        for start in range(0, len(px) - 8, 40):
            px[start + 1:start + 8] = px[start]
            if start + 24 <= len(px):
                px[start + 17:start + 24, -1] = px[start + 16, -1]
    if mode in ("1", "P"):
        return Image.frombytes("L", size, data.tobytes()).convert(mode)
    if mode == "PA":
        return Image.frombytes("LA", size, data.tobytes()).convert("PA")
    return Image.frombytes(mode, size, data.tobytes())


class Wrap:
    """The facade's band objects: image_merge reads their inner image."""
    def __init__(self, inner):
        self._inner_image = inner


def on_both(backends, make):
    """Bytes of make() on the CPU alone, then on SIMD with its telemetry."""
    backends(False)
    cpu = make()
    m.take_pipeline_telemetry()
    backends(True)
    simd = make()
    return cpu, simd, m.take_pipeline_telemetry()


def unpacked(im):
    return im.tobytes_unpacked()


def only_op(t, key):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None, t
    [op] = t["operation_telemetry"]
    assert op["operation"] == key
    return op


# ---- alpha composite ---------------------------------------------------------

@pytest.mark.parametrize("mode", ["RGBA", "LA"])
@pytest.mark.parametrize("size", [(8, 1), (9, 1), (16, 1), (17, 3), (33, 31), (1023, 5), (512, 512),
                                  (1023, 256)])
def test_alpha_composite_equals_the_cpu(backends, mode, size):
    dst, src = noise(mode, size, 1, True), noise(mode, size, 2, True)
    cpu, simd, t = on_both(backends, lambda: unpacked(m.image_alpha_composite(dst, src)))
    assert simd == cpu
    op = only_op(t, "AlphaComposite")
    n = size[0] * size[1]
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("vector", n // 8, n % 8)


def test_alpha_composite_worked_pixels_and_small_images(backends):
    backends(True)
    cases = [((255, 0, 0, 128), (0, 0, 255, 255), (128, 0, 127, 255)),
             ((255, 0, 0, 128), (0, 0, 255, 0), (255, 0, 0, 128)),
             ((200, 100, 50, 1), (0, 0, 0, 0), (200, 100, 50, 1))]
    for s, d, want in cases:
        out = m.image_alpha_composite(Image.new("RGBA", (9, 1), d), Image.new("RGBA", (9, 1), s))
        assert out.tobytes_unpacked() == bytes(want) * 9
    m.take_pipeline_telemetry()
    # One to seven pixels run on the CPU.
    for n in range(1, 8):
        dst, src = noise("RGBA", (n, 1), n, True), noise("RGBA", (n, 1), n + 9, True)
        backends(False)
        cpu = unpacked(m.image_alpha_composite(dst, src))
        backends(True)
        m.take_pipeline_telemetry()
        assert unpacked(m.image_alpha_composite(dst, src)) == cpu
        assert m.take_pipeline_telemetry()["actual_backend"] == "cpu"


# ---- sharpness ---------------------------------------------------------------

SHARP_MODES = ["L", "LA", "RGB", "RGBA", "RGBX", "CMYK"]


@pytest.mark.parametrize("mode", SHARP_MODES)
@pytest.mark.parametrize("factor", [0.0, 0.5, 1.5, 2.0, 1.0, -1.3, 3.7, 1e39, -1e39])
def test_sharpness_equals_the_cpu(backends, mode, factor):
    for size in [(3, 3), (10, 5), (17, 4), (1023, 3)]:
        im = noise(mode, size, size[0])
        cpu, simd, t = on_both(backends, lambda: unpacked(im.enhance_sharpness(factor)))
        assert simd == cpu, (size, factor)
        op = only_op(t, "Sharpness")
        assert op["path"] == ("native-copy" if factor == 1.0 else "vector")


@pytest.mark.parametrize("mode, size, blocks, tail", [
    ("L", (3, 3), 1, 8), ("RGB", (10, 5), 9, 78), ("RGBA", (10, 5), 9, 78), ("RGBX", (10, 5), 12, 104)])
def test_sharpness_counts(backends, mode, size, blocks, tail):
    backends(True)
    noise(mode, size, 3).enhance_sharpness(2.0).tobytes_unpacked()
    op = only_op(m.take_pipeline_telemetry(), "Sharpness")
    assert (op["vector_block_count"], op["scalar_tail_count"]) == (blocks, tail)


@pytest.mark.parametrize("mode, size", [("L", (2, 9)), ("RGB", (9, 2)), ("HSV", (9, 9))])
def test_sharpness_refusals_run_on_the_cpu(backends, mode, size):
    im = noise(mode, size, 4)
    cpu, simd, t = on_both(backends, lambda: unpacked(im.enhance_sharpness(2.0)))
    assert simd == cpu
    assert t["actual_backend"] == "cpu"


# ---- spread ------------------------------------------------------------------

def fresh(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


SPREAD_RUN = """
import _core_parallel as m
import numpy as np
I = m.Image
m.set_pipeline_telemetry(True)
rng = np.random.default_rng(5)
bands = {bands!r}
for mode in {modes!r}:
    for d in {distances!r}:
        data = rng.integers(0, 256, size=13 * 7 * bands[mode], dtype=np.uint8).tobytes()
        if mode in ("1", "P"):
            im = I.frombytes("L", (13, 7), data).convert(mode)
        elif mode == "PA":
            im = I.frombytes("LA", (13, 7), data).convert("PA")
        else:
            im = I.frombytes(mode, (13, 7), data)
        {toggle}
        out = im.effect_spread(d).tobytes_unpacked().hex()
        t = m.take_pipeline_telemetry()
        ops = t["operation_telemetry"]
        m.enable_backend("cpu"); m.disable_backend("simd")
        after = I.effect_noise_from_size((3, 1), 50).tobytes_unpacked().hex()
        print(mode, d, out, after, t["actual_backend"], ops[0]["path"] if ops else None,
              ops[0]["vector_block_count"] if ops else None)
"""


def test_spread_gives_the_cpu_pixels_and_generator_state():
    modes = ["1", "L", "P", "LA", "PA", "RGB", "HSV", "CMYK", "RGBA", "I", "F"]
    distances = [0, 1, 2, 3, 17, 1000, 2**31 - 1]
    args = dict(bands=BANDS, modes=modes, distances=distances)
    cpu = fresh(SPREAD_RUN.format(toggle="m.disable_backend('simd')", **args)).splitlines()
    simd = fresh(SPREAD_RUN.format(toggle="m.enable_backend('simd')", **args)).splitlines()
    assert len(cpu) == len(simd) == len(modes) * len(distances)
    for c, s in zip(cpu, simd):
        mode, d, out, after, actual, path, blocks = s.split()
        assert c.split()[:4] == [mode, d, out, after]
        d = int(d)
        if mode in ("I", "F") or d == 0 and mode == "1":
            continue  # routing of these may take the CPU; the bytes and state are what count
        assert actual == "simd", s
        assert path == {0: "native-copy", 1: "native-identity"}.get(d, "vector")
        if d >= 2:
            assert int(blocks) == 13 * 7


def test_spread_first_draws_and_far_distances():
    out = fresh("""
        import _core_parallel as m
        I = m.Image
        m.enable_backend("simd")
        m.set_pipeline_telemetry(True)
        im = I.frombytes("L", (1, 1), bytes([42]))
        print(im.effect_spread(3).tobytes_unpacked().hex(), m.take_pipeline_telemetry()["actual_backend"])
        for backend in ("simd", "cpu"):
            (m.enable_backend if backend == "simd" else m.disable_backend)("simd")
            try:
                I.new("L", (4, 4)).effect_spread(2**31).tobytes_unpacked()
            except ValueError as e:
                print(e)
        print(I.effect_noise_from_size((2, 1), 50).tobytes_unpacked().hex())
    """).splitlines()
    assert out[:3] == ["2a simd", "effect_spread distance is too large",
                       "effect_spread distance is too large"]
    # No draw was spent on the refused spreads: the state is where two draws left it.
    ref = fresh("""
        import _core_parallel as m
        I = m.Image
        I.frombytes("L", (1, 1), bytes([42])).effect_spread(3).tobytes_unpacked()
        print(I.effect_noise_from_size((2, 1), 50).tobytes_unpacked().hex())
    """).splitlines()
    assert out[3] == ref[0]


@pytest.mark.skipif(not hasattr(m, "_poison_effect_rng"), reason="module built without test hooks")
def test_spread_on_a_poisoned_generator():
    out = fresh("""
        import _core_parallel as m
        m.enable_backend("simd")
        m.set_pipeline_telemetry(True)
        m._poison_effect_rng()
        for d in (3, 1):
            try:
                m.Image.new("L", (4, 4)).effect_spread(d).tobytes_unpacked()
            except Exception as e:
                [op] = m.take_pipeline_telemetry()["operation_telemetry"]
                print(type(e).__name__, e, op["operation"], op["path"])
    """).splitlines()
    # The SIMD adapter ran and failed: its record is marked "unsupported".
    assert out == ["Exception effect RNG lock poisoned EffectSpread unsupported"] * 2


# ---- merge and bands -----------------------------------------------------------

@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK"])
@pytest.mark.parametrize("size", [(1, 1), (10, 1), (20, 1), (17, 3), (1023, 5)])
def test_merge_equals_the_cpu(backends, mode, size):
    planes = [Wrap(noise("L", size, i)) for i in range(BANDS[mode])]
    cpu, simd, t = on_both(backends, lambda: unpacked(m.image_merge(mode, planes)))
    assert simd == cpu
    assert only_op(t, "Merge")["path"] == "native-copy"


@pytest.mark.parametrize("mode, n, blocks, tail", [("RGB", 10, 2, 6), ("LA", 20, 2, 8)])
def test_merge_counts(backends, mode, n, blocks, tail):
    backends(True)
    planes = [Wrap(noise("L", (n, 1), i)) for i in range(BANDS[mode])]
    m.image_merge(mode, planes).tobytes_unpacked()
    op = only_op(m.take_pipeline_telemetry(), "Merge")
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("native-copy", blocks, tail)


@pytest.mark.parametrize("mode", ["YCbCr", "HSV", "RGBX", "La"])
def test_merge_other_modes_run_on_the_cpu(backends, mode):
    planes = [Wrap(noise("L", (9, 2), i)) for i in range(BANDS[mode])]
    cpu, simd, t = on_both(backends, lambda: unpacked(m.image_merge(mode, planes)))
    assert simd == cpu
    assert t["actual_backend"] == "cpu"


@pytest.mark.parametrize("mode", ["L", "LA", "PA", "RGB", "HSV", "YCbCr", "RGBA", "RGBa", "RGBX", "CMYK"])
def test_getchannel_and_split_equal_the_cpu(backends, mode):
    im = noise(mode, (37, 3), 7)
    for band in range(BANDS[mode]):
        cpu, simd, t = on_both(backends, lambda: unpacked(im.getchannel(band)))
        assert simd == cpu, band
        assert only_op(t, "ExtractBand")["path"] in ("vector-gather", "scalar-gather")
    cpu, simd, _ = on_both(backends, lambda: [unpacked(b) for b in im.split()])
    assert simd == cpu


def test_extract_band_counts(backends):
    backends(True)
    noise("RGBA", (17, 1), 1).getchannel(0).tobytes_unpacked()
    op = only_op(m.take_pipeline_telemetry(), "ExtractBand")
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("vector-gather", 1, 1)
    noise("L", (17, 1), 1).getchannel(0).tobytes_unpacked()
    op = only_op(m.take_pipeline_telemetry(), "ExtractBand")
    assert (op["path"], op["vector_block_count"], op["scalar_tail_count"]) == ("scalar-gather", 0, 0)


# ---- generators --------------------------------------------------------------

@pytest.mark.parametrize("mode, blocks", [("L", 4096), ("P", 4096), ("1", 4096), ("I", 16384),
                                          ("F", 16384)])
def test_linear_gradient(backends, mode, blocks):
    cpu, simd, t = on_both(backends, lambda: (m.image_linear_gradient(mode).mode,
                                              unpacked(m.image_linear_gradient(mode))))
    assert simd == cpu
    op = only_op(t, "LinearGradient")
    assert (op["path"], op["vector_block_count"]) == ("vector", blocks)
    assert t["resource"]["host_buffer_bytes"] == 65536 * (4 if mode in "IF" else 1)


def test_radial_gradient(backends):
    cpu, simd, t = on_both(backends, lambda: unpacked(m.image_radial_gradient("L")))
    assert simd == cpu
    op = only_op(t, "RadialGradient")
    assert (op["path"], op["vector_block_count"]) == ("vector", 4096)
    px = np.frombuffer(simd, np.uint8).reshape(256, 256)
    assert (px[128, 128], px[0, 128], px[128, 0], px[128, 255], px[0, 0], px[255, 255]) == \
        (0, 181, 181, 179, 255, 254)
    assert list(px[0, :6]) == [255, 255, 254, 253, 252, 251]


FULL = (-2, -1.5, 1, 1.5)


@pytest.mark.parametrize("size, extent, q", [
    ((8, 8), FULL, 100), ((8, 8), FULL, 2), ((16, 8), FULL, 3), ((24, 9), FULL, 255),
    ((24, 9), FULL, 256), ((16, 5), FULL, 1000), ((16, 3), FULL, 5000),
    ((16, 4), (-2, float("nan"), 1, 1.5), 20), ((16, 1), FULL, 50), ((13, 6), FULL, 100)])
def test_mandelbrot_equals_the_cpu(backends, size, extent, q):
    cpu, simd, t = on_both(backends, lambda: unpacked(m.image_effect_mandelbrot(size, extent, q)))
    assert simd == cpu
    op = only_op(t, "EffectMandelbrot")
    assert op["path"] == "vector"
    assert op["scalar_tail_count"] == size[1] * (size[0] % 8)


def test_mandelbrot_spot_rows_and_refusals(backends):
    backends(True)
    px = unpacked(m.image_effect_mandelbrot((8, 8), FULL, 100))
    assert list(px[:8]) == [7, 7, 10, 10, 10, 10, 7, 7]
    assert list(px[16:24]) == [10, 12, 12, 17, 0, 94, 12, 10]
    assert list(unpacked(m.image_effect_mandelbrot((8, 8), FULL, 2))[:8]) == [255, 255, 0, 0, 0, 0, 255, 255]
    m.take_pipeline_telemetry()
    narrow = unpacked(m.image_effect_mandelbrot((7, 8), FULL, 100))
    t = m.take_pipeline_telemetry()
    assert t["actual_backend"] == "cpu"
    assert t["fallback_reason"] == "eager EffectMandelbrot has no active non-CPU implementation"
    backends(False)
    assert unpacked(m.image_effect_mandelbrot((7, 8), FULL, 100)) == narrow
    backends(True)
    with pytest.raises(ValueError, match="^image size 400000000 exceeds MAX_PIXELS"):
        m.image_effect_mandelbrot((20000, 20000), FULL, 100)
    t = m.take_pipeline_telemetry()
    assert t["actual_backend"] == "simd" and t["resource"] is None
    assert [(o["operation"], o["path"]) for o in t["operation_telemetry"]] == [("EffectMandelbrot", "unsupported")]
