"""paste on the vectorised back end: every layout, position and mask gives
the CPU's bytes and runs on "simd"; what the engines do not take runs on
the CPU with the same bytes."""
import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import on_both

Image = m.Image

BPP = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4,
       "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16B": 2}
MASKED = ["L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK", "I;16", "I;16B"]


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def noise(mode, size, seed, mostly_ends=False):
    rng = np.random.default_rng(seed)
    n = size[0] * size[1] * BPP[mode]
    data = rng.integers(0, 256, size=n, dtype=np.uint8)
    if mostly_ends:  # masks: many 0 and 255 beside values between
        pick = rng.integers(0, 3, size=n)
        data = np.where(pick == 0, 0, np.where(pick == 1, 255, data)).astype(np.uint8)
    if mode == "F":  # finite floats, so equal bytes mean equal values
        data = rng.uniform(-4, 4, size=n // 4).astype(np.float32).view(np.uint8)
    if mode in ("1", "P"):
        return Image.frombytes("L", size, data.tobytes()).convert(mode)
    return Image.frombytes(mode, size, data.tobytes())


def pasted(mode, size, src, at, mask=None):
    def make():
        im = noise(mode, (30, 17), 1)
        im.paste(src if isinstance(src, tuple) or isinstance(src, int) else Wrap(src), at,
                 None if mask is None else Wrap(mask))
        return im
    return make


def paste_telemetry(t):
    return [o for o in t["operation_telemetry"] if o["operation"] == "Paste"]


SIZES = [(1, 1), (7, 3), (40, 20)]
PLACES = [(0, 0), (3, 2), (-4, -2), (25, 14), (-50, 0), (31, 0)]


@pytest.mark.parametrize("mode", list(BPP))
def test_same_mode_pastes_equal_the_cpu(backends, mode):
    for size in SIZES:
        src = noise(mode, size, 2)
        for at in PLACES:
            cpu, simd, t = on_both(backends, pasted(mode, size, src, at))
            assert simd == cpu, (size, at)
            assert t["actual_backend"] == "simd", (size, at, t["fallback_reason"])
            assert [o["path"] for o in paste_telemetry(t)] == ["native-copy"]


@pytest.mark.parametrize("mask_mode", ["L", "1", "LA", "RGBA", "RGBa"])
@pytest.mark.parametrize("mode", MASKED)
def test_masked_pastes_equal_the_cpu(backends, mode, mask_mode):
    for size in [(1, 1), (7, 3), (40, 20)]:
        src = noise(mode, size, 3)
        mask = noise(mask_mode, size, 4, mostly_ends=True)
        for at in [(0, 0), (-4, -2), (25, 14), (-50, 0)]:
            cpu, simd, t = on_both(backends, pasted(mode, size, src, at, mask))
            assert simd == cpu, (size, at)
            assert t["actual_backend"] == "simd", (size, at, t["fallback_reason"])


@pytest.mark.parametrize("mode, colour", [("L", 77), ("RGB", (1, 2, 3)), ("RGBA", (9, 8, 7, 6)),
                                          ("CMYK", (1, 2, 3, 4)), ("LA", (5, 200))])
def test_colour_boxes_equal_the_cpu(backends, mode, colour):
    box = (2, 3, 19, 11)
    cpu, simd, _ = on_both(backends, pasted(mode, None, colour, box))
    assert simd == cpu
    mask = noise("L", (17, 8), 5, mostly_ends=True)
    cpu, simd, _ = on_both(backends, pasted(mode, None, colour, box, mask))
    assert simd == cpu


@pytest.mark.parametrize("dst, src, path", [("RGB", "RGBA", "vector"),
                                            ("RGBA", "RGB", "vector-rgb-to-rgba-copy")])
def test_channel_changing_pastes_equal_the_cpu(backends, dst, src, path):
    for size, at in [((10, 10), (-5, -5)), ((13, 4), (20, 15)), ((6, 2), (100, 100))]:
        s = noise(src, size, 6)
        cpu, simd, t = on_both(backends, pasted(dst, size, s, at))
        assert simd == cpu
        assert t["actual_backend"] == "simd"
        assert [o["path"] for o in paste_telemetry(t)] == [path]


@pytest.mark.parametrize("mode, mask_mode", [("L", None), ("RGB", "L"), ("RGBA", "LA"),
                                             ("CMYK", "1"), ("LA", "RGBa"), ("I;16", "L"),
                                             ("I;16B", "RGBA")])
def test_paste_after_another_step_runs_in_place(backends, mode, mask_mode):
    base, src = noise(mode, (30, 17), 1), noise(mode, (13, 6), 2)
    mask = None if mask_mode is None else noise(mask_mode, (13, 6), 3, mostly_ends=True)
    before = base.tobytes_unpacked()

    def make():
        im = m.chops_offset(base, 3, 2)
        im.paste(Wrap(src), (20, 14), None if mask is None else Wrap(mask))
        return im
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert base.tobytes_unpacked() == before
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    assert [o["operation"] for o in t["operation_telemetry"]] == ["Offset", "Paste"]
    # The input and the offset's result: the paste wrote into the latter.
    assert t["resource"]["host_buffer_count"] == 2
    rows, row_bytes = 3, 10 * BPP[mode]
    [paste] = paste_telemetry(t)
    if mask_mode is None:
        assert paste["path"] == "native-copy"
        assert paste["vector_block_count"] == rows * -(-row_bytes // 16)
    else:
        assert paste["vector_block_count"] > 0


@pytest.mark.parametrize("dst, src, mask", [
    ("1", "1", "L"), ("P", "P", "L"), ("YCbCr", "YCbCr", "L"), ("RGBX", "RGBX", "L"),
    ("RGBa", "RGBa", "L"), ("I", "I", "L"), ("F", "F", "L"), ("RGB", "LA", None),
    ("RGB", "RGBA", "L"),
])
def test_untaken_pastes_run_on_the_cpu(backends, dst, src, mask):
    s = noise(src, (9, 5), 7)
    mk = None if mask is None else noise(mask, (9, 5), 8, mostly_ends=True)
    cpu, simd, t = on_both(backends, pasted(dst, (9, 5), s, (2, 3), mk))
    assert simd == cpu
    assert t["actual_backend"] == "cpu"


# ---- put data, put alpha, composite, blend -----------------------------------

@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "1", "YCbCr", "HSV", "I", "F"])
def test_putdata_equals_the_cpu(backends, mode):
    size = (13, 7)
    full = noise(mode, size, 11).getdata_formatted(None)
    if isinstance(full, bytes) and BPP[mode] > 1:
        # packed pixel values: the form that is recorded as one write
        full = [int.from_bytes(full[i:i + BPP[mode]], "little") for i in range(0, len(full), BPP[mode])]
    for data in [full, full[: len(full) // 2], full[:1]]:
        def make():
            im = noise(mode, size, 12)
            im.putdata_formatted(data)
            return im
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu
        assert t["actual_backend"] == "simd", t["fallback_reason"]


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "RGBX", "CMYK", "P", "PA"])
def test_putalpha_equals_the_cpu(backends, mode):
    for alpha in [0, 128, 255, "image"]:
        def make():
            im = noise(mode, (11, 5), 13)
            im.putalpha_input(Wrap(noise("L", (11, 5), 14)) if alpha == "image" else alpha)
            return im
        cpu, simd, t = on_both(backends, make)
        assert simd == cpu, alpha
        assert t["actual_backend"] == "simd", (alpha, t["fallback_reason"])


@pytest.mark.parametrize("size", [(512, 512), (511, 513)])  # row road and whole buffer
def test_putalpha_on_large_rgb_equals_the_cpu(backends, size):
    def make():
        im = noise("RGB", size, 21)
        im.putalpha_input(99)
        return im
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["actual_backend"] == "simd"


@pytest.mark.parametrize("mode, size", [("RGBa", (11, 5)), ("RGB", (3, 1))])
def test_untaken_putalpha_runs_on_the_cpu(backends, mode, size):
    def make():
        im = noise(mode, size, 15)
        im.putalpha_input(77)
        return im
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    assert t["actual_backend"] == "cpu"


# (first, second) sizes, the mask the first's: the result lies on the second
# image's canvas, with the first blended into their overlap.
COMPOSITE_SIZES = [((19, 6), (19, 6)), ((5, 3), (7, 4)), ((9, 6), (4, 5)), ((20, 1), (3, 7)),
                   ((1, 1), (17, 2)), ((0, 3), (4, 2)), ((4, 2), (0, 0))]


@pytest.mark.parametrize("mask_mode", ["L", "1", "LA", "RGBA", "RGBa"])
@pytest.mark.parametrize("mode", ["1", "L", "P", "LA", "PA", "RGB", "HSV", "YCbCr", "RGBA", "RGBa",
                                  "RGBX", "CMYK", "I", "F"])
def test_composite_equals_the_cpu(backends, mode, mask_mode):
    for first, second in COMPOSITE_SIZES:
        a, b = noise(mode, first, 16), noise(mode, second, 17)
        mask = noise(mask_mode, first, 18, mostly_ends=True)
        cpu, simd, t = on_both(backends, lambda: m.image_composite(a, b, mask))
        assert simd == cpu, (first, second)
        assert t["actual_backend"] == "simd", (first, second, t["fallback_reason"])


def test_composite_of_other_sizes_blends_the_overlap(backends):
    a, b, mask = noise("RGB", (4, 6), 21), noise("RGB", (8, 5), 22), noise("L", (4, 6), 23)
    backends(True)
    got = np.frombuffer(m.image_composite(a, b, mask).tobytes_unpacked(), np.uint8).reshape(5, 8, 3)
    want = np.frombuffer(b.tobytes_unpacked(), np.uint8).reshape(5, 8, 3).astype(np.uint32)
    first = np.frombuffer(a.tobytes_unpacked(), np.uint8).reshape(6, 4, 3)[:5].astype(np.uint32)
    weight = np.frombuffer(mask.tobytes_unpacked(), np.uint8).reshape(6, 4)[:5, :, None].astype(np.uint32)
    want[:, :4] = (first * weight + want[:, :4] * (255 - weight) + 127) // 255
    assert np.array_equal(got, want)
    assert m.take_pipeline_telemetry()["actual_backend"] == "simd"


# A 16-bit image computed in 8-bit bands keeps its mode; a crop past its
# edges pastes it onto a canvas of that mode.
@pytest.mark.parametrize("make", [lambda b: m.ops_expand(b, 1, 5),
                                  lambda b: m.ops_pad(b, (6, 6), 1, None, (1, 0.5))])
def test_crop_of_a_16_bit_image_held_in_bytes_equals_the_cpu(backends, make):
    b = Image.frombytes("I;16", (4, 3), bytes(range(24)))
    cpu, simd, t = on_both(backends, lambda: make(b).crop((-1, 0, 2, 2)))
    assert simd == cpu
    assert [o["operation"] for o in t["operation_telemetry"]][-1] == "Paste"


def test_blend_stays_on_the_cpu(backends):
    a, b = noise("RGB", (9, 4), 19), noise("RGB", (9, 4), 20)
    cpu, simd, t = on_both(backends, lambda: m.image_blend(a, b, 0.3))
    assert simd == cpu
    assert t["actual_backend"] == "cpu"
    assert "BlendModule" in t["fallback_reason"]
