"""One-step routes of the vectorised batch seen from Python: Multiply then
Screen on one operand, point runs to the end of a pipeline and in-place steps
give the CPU's bytes; only the telemetry tells them apart."""
import numpy as np
import pytest

import _core_parallel as m
from test_simd_pipelines import BANDS, noise, on_both

Image = m.Image


MODES = ["L", "LA", "RGB", "RGBA"]
WIDTHS = [1, 15, 17, 33, 1023]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("size", [(w, 3) for w in WIDTHS] + [(1025, 1025)])
def test_multiply_then_screen_fuses(backends, mode, size):
    a, b = noise(mode, size, 1), noise(mode, size, 2)
    cpu, simd, t = on_both(backends, lambda: m.chops_screen(m.chops_multiply(a, b), b))
    assert simd == cpu
    assert t["actual_backend"] == "simd"
    assert t["resource"]["fused_operation_count"] == 2
    length = size[0] * size[1] * BANDS[mode]
    assert [o["operation"] for o in t["operation_telemetry"]] == ["Screen", "Multiply"]
    for o in t["operation_telemetry"]:
        assert (o["vector_block_count"], o["scalar_tail_count"]) == (length // 16, length % 16)


@pytest.mark.parametrize("mode", ["L", "CMYK"])
def test_other_operands_and_tracked_modes_do_not_fuse(backends, mode):
    a, b = noise(mode, (33, 4), 1), noise(mode, (33, 4), 2)
    twin = Image.frombytes(mode, (33, 4), b.tobytes_unpacked())
    operand = twin if mode == "L" else b
    cpu, simd, t = on_both(backends, lambda: m.chops_screen(m.chops_multiply(a, b), operand))
    assert simd == cpu
    assert t["resource"]["fused_operation_count"] == 0


def table(bands, seed):
    return np.random.default_rng(seed).integers(0, 256, size=256 * bands, dtype=np.uint8).tolist()


POINT_RUNS = [
    ("eval-eval", lambda im, c: im.point(table(c, 1)).point(table(c, 2)), 2, MODES),
    ("invert-solarize-posterize-eval",
     lambda im, c: m.ops_posterize(m.ops_solarize(m.ops_invert(im), 90), 3).point(table(c, 3)), 4,
     ["L", "RGB"]),
    ("invert-invert", lambda im, c: m.ops_invert(m.ops_invert(im)), 2, ["L", "RGB"]),
    ("add-eval", lambda im, c: m.chops_add(im, im, 1.0, 0).point(table(c, 4)), 1, MODES),
]


# Only the modes whose single operations run on SIMD.
@pytest.mark.parametrize("size", [(w, 2) for w in (1, 2, 15, 16, 17, 255, 1023)] + [(521, 509)])
@pytest.mark.parametrize("name, make, fused, mode",
                         [(n, f, k, mode) for n, f, k, modes in POINT_RUNS for mode in modes],
                         ids=[f"{r[0]}-{mode}" for r in POINT_RUNS for mode in r[3]])
def test_point_runs_match_the_cpu(backends, name, make, fused, mode, size):
    src = noise(mode, size, 5)
    cpu, simd, t = on_both(backends, lambda: make(src, BANDS[mode]))
    assert simd == cpu
    assert t["actual_backend"] == "simd"
    assert t["resource"]["fused_operation_count"] == fused
    assert all(o["path"] == "vector" for o in t["operation_telemetry"][:fused])


IN_PLACE = [
    ("add-invert-multiply",
     lambda a, b, c: m.chops_multiply(m.ops_invert(m.chops_add(a, b, 1.0, 0)), b), ["L", "RGB"]),
    ("darker-brightness-lighter",
     lambda a, b, c: m.chops_lighter(m.chops_darker(a, b).enhance_brightness(0.7), b), MODES),
    ("difference-add-darker",
     lambda a, b, c: m.chops_darker(m.chops_add(m.chops_difference(a, b), b, 1.0, 0), b), MODES),
    ("difference-subtract-darker",
     lambda a, b, c: m.chops_darker(m.chops_subtract(m.chops_difference(a, b), b, 1.5, 4), b), MODES),
    ("difference-eval-darker",
     lambda a, b, c: m.chops_darker(m.chops_difference(a, b).point(table(c, 6)), b), MODES),
    ("difference-posterize-multiply",
     lambda a, b, c: m.chops_multiply(m.ops_posterize(m.chops_difference(a, b), 2), b), ["L", "RGB"]),
    ("difference-solarize-lighter",
     lambda a, b, c: m.chops_lighter(m.ops_solarize(m.chops_difference(a, b), 100), b), ["L", "RGB"]),
]


# Only the modes whose middle operation runs on SIMD.
@pytest.mark.parametrize("name, make, mode",
                         [(n, f, mode) for n, f, modes in IN_PLACE for mode in modes],
                         ids=[f"{r[0]}-{mode}" for r in IN_PLACE for mode in r[2]])
def test_in_place_steps_make_no_buffer(backends, name, make, mode):
    a, b = noise(mode, (37, 5), 7), noise(mode, (37, 5), 8)
    before = a.tobytes_unpacked()
    cpu, simd, t = on_both(backends, lambda: make(a, b, BANDS[mode]))
    assert simd == cpu
    assert a.tobytes_unpacked() == before
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
    assert t["resource"]["host_buffer_count"] == 3


def test_remap_after_eval_stays_in_its_buffer(backends):
    src = noise("L", (40, 3), 3)
    cpu, simd, t = on_both(backends, lambda: src.point(table(1, 8)).remap_palette([5, 3, 200, 0]))
    assert simd == cpu
    assert [o["operation"] for o in t["operation_telemetry"]] == ["Eval", "RemapPalette"]
    assert t["resource"]["host_buffer_count"] == 2
