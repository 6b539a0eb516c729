"""The eager gradient and Mandelbrot generators and the telemetry they write."""
import math
import struct

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image


def px(im):
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(im.size[1], im.size[0])


def samples32(im, fmt):
    return np.array(struct.unpack(f"<{256 * 256}{fmt}", im.tobytes_unpacked())).reshape(256, 256)


def radial(x, y):
    return min(255, math.floor(math.sqrt(2.0 * ((x - 128) ** 2 + (y - 128) ** 2))))


def test_linear_gradient_modes():
    ys = np.arange(256)[:, None] * np.ones(256, int)
    for mode in ("L", "P"):
        im = m.image_linear_gradient(mode)
        assert im.mode == mode and im.size == (256, 256)
        assert (px(im) == ys).all()
    one = px(m.image_linear_gradient("1"))
    assert (one[0] == 0).all() and (one[1:] == 255).all()
    assert (samples32(m.image_linear_gradient("I"), "i") == ys).all()
    assert (samples32(m.image_linear_gradient("F"), "f") == ys).all()
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        m.image_linear_gradient("RGB")


def test_radial_gradient_modes():
    want = np.array([[radial(x, y) for x in range(256)] for y in range(256)])
    g = px(m.image_radial_gradient("L"))
    assert (g == want).all()
    assert (g[128, 128], g[0, 0], g[128, 127], g[128, 120]) == (0, 255, 1, 11)
    assert (px(m.image_radial_gradient("P")) == want).all()
    assert (samples32(m.image_radial_gradient("I"), "i") == want).all()
    assert (samples32(m.image_radial_gradient("F"), "f") == want).all()
    one = px(m.image_radial_gradient("1"))
    assert one[128, 128] == 0 and int(one.sum()) == 255 * (65536 - 1)
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        m.image_radial_gradient("LA")


def reference_mandelbrot(w, h, extent, quality):
    x0, y0, x1, y1 = extent
    xr, yr = (x1 - x0) / (w - 1), (y1 - y0) / (h - 1)
    out = np.zeros((h, w), np.uint8)
    for y in range(h):
        ci = y * yr + y0
        for x in range(w):
            cr = x * xr + x0
            zr, zi, k = cr, ci, 1
            while zr * zr + zi * zi <= 100 and k <= quality:
                zr, zi, k = zr * zr - zi * zi + cr, 2 * zr * zi + ci, k + 1
            if zr * zr + zi * zi > 100:
                out[y, x] = min(255, k * 255 // quality)
    return out


def test_mandelbrot_matches_plain_iteration():
    ext = (-2.0, -1.5, 1.0, 1.5)
    got = px(m.image_effect_mandelbrot((40, 30), ext, 30))
    assert (got == reference_mandelbrot(40, 30, ext, 30)).all()


def test_mandelbrot_edges():
    # Cardioid point; width 1 divides by zero; empty sizes skip every check.
    assert px(m.image_effect_mandelbrot((1, 1), (0, 0, 0, 0), 100)).tolist() == [[0]]
    assert not px(m.image_effect_mandelbrot((1, 9), (-2, -1, 1, 1), 20)).any()
    empty = m.image_effect_mandelbrot((0, 10), (0, 0, 1, 1), 1)
    assert empty.size == (0, 10) and empty.mode == "L"
    # Escaping at the last allowed iteration saturates (3 · 255 / 2 would wrap to 126).
    assert px(m.image_effect_mandelbrot((2, 2), (2, 0, 2, 0), 2)).tolist() == [[255, 255]] * 2


@pytest.mark.parametrize("args, exc, text", [
    (((4, 4), (0, 0, 1, 1), 1), ValueError, "unrecognized argument value"),
    (((4, 4), (0, 0, 1, 1), 0), ValueError, "unrecognized argument value"),
    (((4, 4), (1, 0, 0, 1), 5), ValueError, "unrecognized argument value"),
    (((4, 4), (0, 0, 1), 5), TypeError, "argument 2 must be sequence of length 4, not 3"),
    (((4, 4), "abcd", 5), TypeError, "argument 2 must be 4-item sequence, not str"),
    (((4, 4), 5, 5), TypeError, "argument 2 must be 4-item sequence, not int"),
    (((65536, 4097), (0, 0, 1, 1), 5), ValueError,
     "image size 268500992 exceeds MAX_PIXELS (268435456) — increase limit with "
     "CheckedDims::set_max_pixels()"),
    (((4, 4, 4), (0, 0, 1, 1), 5), TypeError, "argument 'size'"),
    (((4, 4), (0, 0, 1, 1), 2**31), OverflowError, "argument 'quality'"),
])
def test_mandelbrot_errors(args, exc, text):
    with pytest.raises(exc) as e:
        m.image_effect_mandelbrot(*args)
    assert text in str(e.value)


def limit_message(w, h):
    return (f"image size {w * h} exceeds MAX_PIXELS (268435456) — increase limit with "
            "CheckedDims::set_max_pixels()")


@pytest.mark.parametrize("size", [(16385, 16384), (20000, 20000), (100000, 100000),
                                  (2**32 - 1, 2**32 - 1)])
@pytest.mark.parametrize("make", [
    lambda size: Image.effect_noise_from_size(size, 5.0),
    lambda size: m.image_effect_mandelbrot(size, (0, 0, 1, 1), 5),
], ids=["noise", "mandelbrot"])
def test_sizes_over_the_pixel_limit_are_refused_at_the_call(make, size):
    with pytest.raises(ValueError) as e:
        make(size)
    assert e.value.args == (limit_message(*size),)


def test_noise_at_the_pixel_limit_is_accepted_and_left_lazy():
    im = Image.effect_noise_from_size((16384, 16384), 5.0)
    assert (im.size, im.mode) == ((16384, 16384), "L")
    empty = Image.effect_noise_from_size((0, 7), 5.0)
    assert (empty.size, empty.tobytes_unpacked()) == ((0, 7), b"")


# Peak memory of a child process that asks for over-limit images and reads
# them; the refusal must come before any buffer of that size is made.
REFUSED_SIZES_CHILD = """
import resource, _core_parallel as m
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
m.Image.new("L", (8, 8)).tobytes_unpacked()  # the pools and tables a read needs
before = peak()
for make in (lambda: m.Image.effect_noise_from_size((20000, 20000), 5.0),
             lambda: m.image_effect_mandelbrot((20000, 20000), (0, 0, 1, 1), 5)):
    try:
        make().tobytes_unpacked()
        print("computed")
    except ValueError:
        pass
print(peak() - before)
"""


def test_refused_sizes_allocate_nothing():
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", REFUSED_SIZES_CHILD], env=env, check=True,
                         capture_output=True, text=True, timeout=120).stdout.split()
    assert len(out) == 1, out
    assert int(out[0]) < 16 * 1024  # KiB; one 20000 x 20000 "L" plane is 390,625


@pytest.fixture
def telemetry():
    saved = m.active_backends()
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()
    yield
    m.set_pipeline_telemetry(False)
    for n in ("cpu", "gpu", "simd"):
        (m.enable_backend if n in saved else m.disable_backend)(n)


def test_mandelbrot_telemetry(telemetry):
    m.image_effect_mandelbrot((9, 3), (-2, -1, 1, 1), 10)
    t = m.take_pipeline_telemetry()
    assert (t["requested_backend"], t["actual_backend"], t["fallback_reason"]) == ("cpu", "cpu", None)
    assert t["operation_count"] == 1 and t["route_ns"] == 0 and t["validation_ns"] == 0
    assert [(o["operation"], o["path"]) for o in t["operation_telemetry"]] == [("EffectMandelbrot", "cpu")]
    r = t["resource"]
    assert (r["host_buffer_count"], r["host_buffer_bytes"], r["peak_live_host_bytes"]) == (1, 27, 27)

    m.enable_backend("simd")
    m.image_effect_mandelbrot((4, 3), (-2, -1, 1, 1), 10)
    t = m.take_pipeline_telemetry()
    assert t["requested_backend"] is None
    assert t["fallback_reason"] == "eager EffectMandelbrot has no active non-CPU implementation"

    # On the CPU a failed call stores no record; the CPU gradients record nothing either.
    m.disable_backend("simd")
    with pytest.raises(ValueError):
        m.image_effect_mandelbrot((65536, 65536), (0, 0, 1, 1), 5)
    m.image_linear_gradient("L")
    assert m.take_pipeline_telemetry() is None
