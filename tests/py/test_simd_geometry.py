"""The byte movers on the vectorised back end (flip, mirror, the seven
transposes, crop, crop border, expand, constant, duplicate, offset): the same
call with the CPU alone and with SIMD beside it gives the same bytes and
reports "simd"; what SIMD declines runs on the CPU with the same result."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import on_both

Image = m.Image

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4,
         "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16B": 2, "I;16L": 2}
MODES = list(BYTES)
GREY16 = ["I;16", "I;16B", "I;16L"]
SIZES = [(w, h) for w in (1, 7, 15, 16, 17, 31, 33, 1023) for h in (1, 41)]
FILL = {"1": 1, "L": 77, "P": 5, "LA": (10, 40), "PA": (5, 40), "I": 7, "F": 7, "I;16": 300,
        "I;16B": 300, "I;16L": 300}


def noise(mode, size, seed):
    rng = np.random.default_rng(seed)
    w, h = size
    n = (w + 7) // 8 * h if mode == "1" else w * h * BYTES[mode]
    return Image.frombytes(mode, size, rng.integers(0, 256, size=n, dtype=np.uint8).tobytes())


def crop_box(w, h):
    left, upper = w // 3, h // 4
    return left, upper, max(left + 1, w - w // 5), h


def check(backends, key, mode, make, declined=lambda size: False):
    for seed, size in enumerate(SIZES):
        src = noise(mode, size, seed)
        cpu, simd, t = on_both(backends, lambda: make(src))
        assert simd == cpu, (mode, size)
        [op] = t["operation_telemetry"]
        assert op["operation"] == key
        if declined(size):
            assert t["actual_backend"] == "cpu", (mode, size)
        else:
            assert t["actual_backend"] == "simd" and t["fallback_reason"] is None, (mode, size)
            assert op["path"] == ("vector" if key == "Constant" else "native-copy")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("key, make", [("Flip", m.ops_flip), ("Mirror", m.ops_mirror)])
def test_flip_and_mirror(backends, key, make, mode):
    check(backends, key, mode, make)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("method", range(7))
def test_transposes(backends, method, mode):
    check(backends, "Transpose", mode, lambda im: im.transpose(method))


@pytest.mark.parametrize("mode", MODES)
def test_crop(backends, mode):
    check(backends, "Crop", mode, lambda im: im.crop(crop_box(*im.size)))


@pytest.mark.parametrize("mode", MODES)
def test_crop_border(backends, mode):
    check(backends, "CropBorder", mode, lambda im: m.ops_crop_border(im, min(im.size) // 3),
          lambda size: mode in GREY16)


@pytest.mark.parametrize("mode", MODES)
def test_expand(backends, mode):
    fill = FILL.get(mode, (10, 20, 30, 40)[:BYTES[mode]])
    check(backends, "Expand", mode, lambda im: m.ops_expand(im, 3, fill),
          lambda size: mode in GREY16 + ["I", "F"])


@pytest.mark.parametrize("mode", MODES)
def test_constant(backends, mode):
    check(backends, "Constant", mode, lambda im: m.chops_constant(im, 77))


@pytest.mark.parametrize("mode", MODES)
def test_duplicate(backends, mode):
    check(backends, "Duplicate", mode, m.chops_duplicate, lambda size: mode in GREY16)


@pytest.mark.parametrize("mode", [x for x in MODES if x not in GREY16])
def test_offset(backends, mode):
    check(backends, "Offset", mode, lambda im: m.chops_offset(im, 5, -3),
          lambda size: size[0] * size[1] * BYTES[mode] < 16)


@pytest.mark.parametrize("mode", GREY16)
def test_grey16_offset_moves_whole_samples(backends, mode):
    # Both back ends turn whole 16-bit samples.
    for seed, size in enumerate(SIZES):
        src = noise(mode, size, seed)
        cpu, got, t = on_both(backends, lambda: m.chops_offset(src, 5, -3))
        assert got == cpu, (mode, size)
        assert t["actual_backend"] == "simd"
        want = np.roll(np.frombuffer(src.tobytes_unpacked(), "<u2").reshape(size[1], size[0]),
                       (-3, 5), axis=(0, 1))
        assert got == want.tobytes(), (mode, size)


@pytest.mark.parametrize("mode, size, method", [
    ("RGBA", (1024, 1024), 2), ("RGBA", (1023, 1025), 4), ("RGB", (512, 684), 5),
    ("RGB", (512, 684), 6), ("L", (1500, 800), 2), ("LA", (700, 999), 4)])
def test_large_transposes(backends, mode, size, method):
    src = noise(mode, size, 1)
    cpu, simd, t = on_both(backends, lambda: src.transpose(method))
    assert simd == cpu
    assert t["actual_backend"] == "simd"


def test_empty_images(backends):
    src = noise("L", (0, 5), 1)
    for make in (m.ops_flip, m.ops_mirror, lambda im: im.transpose(2),
                 lambda im: m.chops_offset(im, 3, 3)):
        cpu, simd, t = on_both(backends, lambda: make(src))
        assert simd == cpu


@pytest.mark.parametrize("mode, size, fill", [("L", (0, 4), 77), ("LA", (0, 1), (10, 40)),
                                              ("RGB", (3, 0), (10, 20, 30)),
                                              ("RGBA", (0, 0), (10, 20, 30, 40))])
def test_expand_of_an_empty_image(backends, mode, size, fill):
    src = noise(mode, size, 1)
    cpu, simd, t = on_both(backends, lambda: m.ops_expand(src, 2, fill))
    assert simd == cpu
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None


# The child caps its address space at 1 GiB above what it holds: a border
# whose canvas passes the pixel limit must be refused before anything is
# allocated for it (the canvas would take 4.85 GB).
EXPAND_CHILD = """
import resource
import _core_parallel as m
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))
m.enable_backend("simd")
src = m.Image.new("RGB", (256, 192))
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (1 << 30), resource.RLIM_INFINITY))
before = status("VmHWM")
try:
    m.ops_expand(src, 20000, 0).load()
    print("no error")
except Exception as e:
    print(type(e).__name__, e)
print(status("VmHWM") - before)
"""


def test_expand_past_the_pixel_limit_is_refused_before_it_allocates(backends):
    backends(False)
    with pytest.raises(ValueError) as cpu:
        m.ops_expand(Image.new("RGB", (256, 192)), 20000, 0).load()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(m.__file__)))
    out = subprocess.run([sys.executable, "-c", EXPAND_CHILD], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-500:]
    message, peak = out.stdout.rsplit("\n", 2)[:2]
    assert message == "ValueError " + str(cpu.value)
    assert int(peak) < 64 << 20
