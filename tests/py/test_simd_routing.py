"""Automatic routing with "simd" enabled sends a step to the vectorised back
end only where its kernel costs no more processor time than the CPU path
(bench/simd_routing.py); the CPU takes the rest with the same bytes. A
pipeline pinned to SIMD still runs every step SIMD admits there."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = range(6)
BANDS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "I;16": 2}
SIZE = (67, 45)


def noise(mode, seed=1, size=SIZE):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=size[0] * size[1] * BANDS[mode], dtype=np.uint8)
    return Image.frombytes(mode, size, data.tobytes())


def speed_reason(key):
    return f"SIMD declines {key} for speed: the CPU path is faster"


@pytest.fixture
def routed():
    """Telemetry on; runs make() with the CPU alone and then with SIMD beside
    it; restores the active set."""
    saved = m.active_backends()
    m.set_pipeline_telemetry(True)

    def run(make):
        m.disable_backend("simd")
        cpu = make().tobytes_unpacked()
        m.enable_backend("simd")
        m.take_pipeline_telemetry()
        both = make().tobytes_unpacked()
        return cpu, both, m.take_pipeline_telemetry()
    yield run
    m.set_pipeline_telemetry(False)
    for n in ("cpu", "gpu", "simd"):
        (m.enable_backend if n in saved else m.disable_backend)(n)


# (case, key, source mode, step, back end it runs on)
CASES = [
    ("median 5", "MedianFilter", "RGB", lambda im: im.median_filter(5), "cpu"),
    ("median 3", "MedianFilter", "RGB", lambda im: im.median_filter(3), "simd"),
    ("rank", "RankFilter", "L", lambda im: im.rank_filter(3, 2), "cpu"),
    ("min 3", "MinFilter", "RGBA", lambda im: im.min_filter(3), "simd"),
    ("box blur 2", "BoxBlur", "RGB", lambda im: im.box_blur(2), "cpu"),
    ("box blur 10", "BoxBlur", "L", lambda im: im.box_blur(10), "simd"),
    ("gaussian grey", "GaussianBlur", "L", lambda im: im.gaussian_blur(2), "cpu"),
    ("gaussian colour", "GaussianBlur", "RGB", lambda im: im.gaussian_blur(2), "simd"),
    ("sharpen grey", "Filter3x3", "L", lambda im: im.filter_name("SHARPEN"), "cpu"),
    ("sharpen colour", "Filter3x3", "RGBA", lambda im: im.filter_name("SHARPEN"), "simd"),
    ("resize RGB bilinear", "Resize", "RGB", lambda im: im.resize((33, 22), BILINEAR), "cpu"),
    ("resize RGBA bilinear", "Resize", "RGBA", lambda im: im.resize((33, 22), BILINEAR), "simd"),
    ("resize RGBA nearest", "Resize", "RGBA", lambda im: im.resize((33, 22), NEAREST), "cpu"),
    ("resize L bicubic half", "Resize", "L", lambda im: im.resize((33, 22), BICUBIC), "simd"),
    ("resize L bilinear half", "Resize", "L", lambda im: im.resize((33, 22), BILINEAR), "cpu"),
    ("resize L box eighth", "Resize", "L", lambda im: im.resize((8, 5), BOX), "cpu"),
    ("resize LA box larger", "Resize", "LA", lambda im: im.resize((90, 60), BOX), "cpu"),
    ("resize LA box smaller", "Resize", "LA", lambda im: im.resize((33, 22), BOX), "simd"),
    ("resize I;16", "Resize", "I;16", lambda im: im.resize((33, 22), BILINEAR), "simd"),
    ("contain RGB", "Contain", "RGB", lambda im: m.ops_contain(im, (20, 20), BICUBIC), "cpu"),
    ("contain L", "Contain", "L", lambda im: m.ops_contain(im, (20, 20), BICUBIC), "simd"),
    ("to grey", "Grayscale", "RGB", lambda im: im.convert("L"), "cpu"),
    ("grey alpha to grey", "Grayscale", "LA", lambda im: m.ops_grayscale(im), "simd"),
    ("to grey alpha", "Convert", "RGBA", lambda im: im.convert("LA"), "cpu"),
    ("add alpha", "Convert", "RGB", lambda im: im.convert("RGBA"), "simd"),
    ("soft light", "SoftLight", "RGB", lambda im: m.chops_soft_light(im, noise("RGB", 2)), "cpu"),
    ("hard light", "HardLight", "RGB", lambda im: m.chops_hard_light(im, noise("RGB", 2)), "simd"),
    ("composite colour", "CompositeModule", "RGB",
     lambda im: m.image_composite(im, noise("RGB", 2), noise("L", 3)), "cpu"),
    ("composite grey", "CompositeModule", "L",
     lambda im: m.image_composite(im, noise("L", 2), noise("L", 3)), "simd"),
    ("affine bilinear colour", "Transform", "RGB",
     lambda im: im.transform((50, 40), 0, (1.1, 0.2, -4, -0.1, 1.2, 3), BILINEAR), "cpu"),
    ("affine nearest colour", "Transform", "RGB",
     lambda im: im.transform((50, 40), 0, (1.1, 0.2, -4, -0.1, 1.2, 3), NEAREST), "simd"),
    ("posterize colour", "Posterize", "RGB", lambda im: m.ops_posterize(im, 3), "cpu"),
    ("posterize grey", "Posterize", "L", lambda im: m.ops_posterize(im, 3), "simd"),
]


@pytest.mark.parametrize("case, key, mode, step, backend", CASES, ids=[c[0] for c in CASES])
def test_each_step_runs_where_it_costs_least(routed, case, key, mode, step, backend):
    src = noise(mode)
    cpu, both, t = routed(lambda: step(src))
    assert both == cpu
    assert t["actual_backend"] == backend
    assert t["fallback_reason"] == (speed_reason(key) if backend == "cpu" else None)
    assert [op["operation"] for op in t["operation_telemetry"]] == [key]


def test_declined_steps_split_a_chain_with_handoffs(routed):
    src = noise("RGB")
    cpu, both, t = routed(lambda: src.min_filter(3).median_filter(5).max_filter(3))
    assert both == cpu
    ops = t["operation_telemetry"]
    assert [(op["operation"], op["path"] == "vector") for op in ops] == [
        ("MinFilter", True), ("MedianFilter", False), ("MaxFilter", True)]
    assert [op["handoff_count"] for op in ops] == [0, 1, 1]
    assert t["fallback_reason"] == speed_reason("MedianFilter")


@pytest.mark.parametrize("case, key, mode, step, backend",
                         [c for c in CASES if c[4] == "cpu"], ids=[c[0] for c in CASES if c[4] == "cpu"])
def test_a_pinned_pipeline_still_runs_the_declined_kernels(routed, case, key, mode, step, backend):
    src = noise(mode)
    cpu, _, _ = routed(lambda: step(src))
    m.disable_backend("cpu")
    pinned = step(src).lock_active_backend().tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    assert pinned == cpu
    assert t["requested_backend"] == t["actual_backend"] == "simd"
    assert [op["operation"] for op in t["operation_telemetry"]] == [key]


def test_the_test_switch_routes_every_admitted_step_to_simd(routed):
    src = noise("RGB")
    m._set_simd_speed_routing(False)
    try:
        cpu, both, t = routed(lambda: src.median_filter(5))
    finally:
        m._set_simd_speed_routing(True)
    assert both == cpu
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None
