"""Geometry the GPU is not proven for (boxed resizes, fits, thumbnails,
rotations and transforms) runs under exact host control with the GPU
active: the CPU's bytes, and the reason in the telemetry. Geometry with no
such reason is refused by the first road with its own text, or runs on it
(filtered rotations and quads at host-computed positions), and the first
road still runs its inverts on the GPU."""

import pytest

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(76)

    def source(mode, w, h):
        if mode == "F":
            return m.Image.frombytes(mode, (w, h), struct.pack(
                "<%df" % (w * h), *[rng.uniform(-100, 100) for _ in range(w * h)]))
        if mode == "I":
            return m.Image.frombytes(mode, (w, h), struct.pack(
                "<%di" % (w * h), *[rng.randrange(-70000, 70000) for _ in range(w * h)]))
        n = w * h * len(mode)
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))

    def thumbnail(im, size):
        im.thumbnail(size)
        return im

    pipelines = [
        ("boxed pass order", lambda: source("RGB", 10, 2000).resize((10, 100), 2, (1, 0, 10, 2000))),
        ("boxed F pass order", lambda: source("F", 10, 2000).resize((12, 100), 2)),
        ("boxed LA", lambda: source("LA", 20, 20).resize((10, 10), 2, (1, 0, 20, 20))),
        ("boxed La", lambda: source("La", 20, 20).resize((10, 10), 2, (1, 0, 20, 20))),
        ("fit RGBA", lambda: m.ops_fit(source("RGBA", 20, 20), (5, 5), None, 0, (0.5, 0.5))),
        ("fit RGB", lambda: m.ops_fit(source("RGB", 20, 20), (5, 5), None, 0, (0.5, 0.5))),
        ("thumbnail uneven", lambda: thumbnail(source("L", 1000, 600), (150, 100))),
        ("thumbnail even", lambda: thumbnail(source("L", 1000, 600), (100, 100))),
        ("rotate I", lambda: source("I", 40, 30).rotate(33, 2)),
        ("rotate RGB", lambda: source("RGB", 40, 30).rotate(33, 2)),
        ("affine F", lambda: source("F", 20, 20).transform((8, 8), 0, (1, 0.5, 0, 0, 1, 0),
                                                          resample=2)),
        ("quad I", lambda: source("I", 20, 20).transform((8, 8), 3, (0, 0, 0, 20, 20, 20, 20, 0),
                                                        resample=2)),
        ("quad RGB", lambda: source("RGB", 20, 20).transform((8, 8), 3,
                                                            (0, 0, 0, 20, 20, 20, 20, 0),
                                                            resample=2)),
        ("invert", lambda: m.chops_invert(source("L", 5, 3))),
    ]
    out = {}
    for name, run in pipelines:
        im = run()
        raw = im.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out[name] = [im.mode, list(im.size), hashlib.sha256(raw).hexdigest(),
                     t["actual_backend"], t["fallback_reason"]]
    print(json.dumps(out))
"""

CONTROL = "exact host semantic control: "
REASONS = {
    "boxed pass order": "ResizeBoxed requires Quarne vertical-first pass order",
    "boxed F pass order": "ResizeBoxed requires Quarne vertical-first pass order",
    "boxed LA": "ResizeBoxed straight-alpha pass dependency is not proven",
    "fit RGBA": "Fit boxed-resize layout or pass dependency is not proven",
    "thumbnail uneven": "Thumbnail reducing-gap or typed arithmetic is not proven",
    "rotate I": "Rotate typed-sample arithmetic is not proven",
    "quad I": "Transform projective sample layout or geometry storage exceeds the native contract",
    # A filtered affine transform is lowered to a perspective one, whose
    # filtered "F" samples the geometry road does not reproduce.
    "affine F": "Transform projective sample layout or geometry storage exceeds the native contract",
}

# "La" admits only filtered transforms.
LOGICAL_MODE_REFUSED = {"boxed La"}


# Run by the first road: the filtered rotation and quad through
# host-computed geometry, and the fit and thumbnail as resizes.
ON_THE_GPU = {"invert", "rotate RGB", "quad RGB", "fit RGB", "thumbnail even"}


@pytest.fixture(scope="module")
def runs():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(DIFFERENTIAL))
    return cpu, gpu


def test_cpu_bytes_with_and_without_the_gpu(runs):
    cpu, gpu = runs
    assert cpu.keys() == gpu.keys()
    for name in cpu:
        assert gpu[name][:3] == cpu[name][:3], name
        assert cpu[name][3:] == ["cpu", None], name


def test_host_control_names_its_reason(runs):
    _, gpu = runs
    for name, (*_, backend, reason) in gpu.items():
        if name in ON_THE_GPU:
            assert (backend, reason) == ("gpu", None), name
        elif name in REASONS:
            assert (backend, reason) == ("cpu", CONTROL + REASONS[name]), name
        else:
            # No geometry reason: a logical mode's rules, the shader contract
            # or the first road refuse with their own text.
            expected = ("GPU logical-mode operation contract is not proven",)
            if name not in LOGICAL_MODE_REFUSED:
                expected = ("no valid single-dispatch shader contract", "GPU does not support ")
            assert backend == "cpu" and reason.startswith(expected), (name, reason)
