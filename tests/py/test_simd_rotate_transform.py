"""Rotations and transforms on the vectorised back end: the same call with the
CPU alone and with SIMD beside it gives the same bytes and reports "simd";
what SIMD declines (bicubic and 16-bit bilinear rotations, bilinear "I"/"F"
transforms, bilinear perspectives) runs on the CPU with the same result."""
import pytest

import _core_parallel as m

from test_simd_geometry import noise
from test_simd_pipelines import on_both

ROTATE_MODES = ["L", "LA", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "P", "1", "I", "F",
                "I;16", "I;16B"]
BYTE_MODES = ["L", "LA", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK"]
COPY_MODES = ["L", "LA", "RGB", "RGBA", "CMYK", "P", "1", "I", "F", "RGBX"]
FILL = {"1": 1, "L": 77, "P": 5, "LA": (10, 40), "PA": (5, 40), "I": -7, "F": 3, "I;16": 300,
        "I;16B": 300, "RGB": (10, 20, 30), "RGBA": (10, 20, 30, 128), "RGBa": (10, 20, 30, 128),
        "RGBX": (10, 20, 30, 128), "CMYK": (10, 20, 30, 128)}
SIZES = [(13, 9), (40, 31)]
NEAREST, BILINEAR, BICUBIC = 0, 2, 3


def check(backends, key, mode, make, on_simd=True):
    for seed, size in enumerate(SIZES):
        src = noise(mode, size, seed)
        cpu, simd, t = on_both(backends, lambda: make(src))
        assert simd == cpu, (mode, size)
        [op] = t["operation_telemetry"]
        assert op["operation"] == key
        assert t["actual_backend"] == ("simd" if on_simd else "cpu"), (mode, size, t)


@pytest.mark.parametrize("mode", ROTATE_MODES)
@pytest.mark.parametrize("kwargs", [{}, {"expand": True}, {"center": (3, 2.5)},
                                    {"translate": (-2, 3.5), "expand": True}])
def test_rotate_nearest(backends, mode, kwargs):
    for angle in (30, -47.5, 200.125):
        check(backends, "Rotate", mode,
              lambda im: im.rotate(angle, NEAREST, fillcolor=FILL[mode], **kwargs))


@pytest.mark.parametrize("mode", BYTE_MODES + ["I", "F"])
@pytest.mark.parametrize("kwargs", [{}, {"expand": True}, {"center": (3, 2.5), "translate": (1, -2)}])
def test_rotate_bilinear(backends, mode, kwargs):
    for angle in (30, -47.5, 0.001):
        check(backends, "Rotate", mode,
              lambda im: im.rotate(angle, BILINEAR, fillcolor=FILL[mode], **kwargs))


@pytest.mark.parametrize("mode", ROTATE_MODES)
@pytest.mark.parametrize("resample", [NEAREST, BILINEAR, BICUBIC])
def test_rotate_right_angles(backends, mode, resample):
    for angle in (0, 90, 180, 270, -90, 720):
        for expand in (False, True):
            # A non-square quarter turn without expand is sampled, bicubic not
            # vectorised ("P" and "1" always sample nearest); 16-bit grey has
            # no vectorised copy or bilinear sampler.
            sampled = angle % 180 == 90 and not expand
            sampled_bicubic = resample == BICUBIC and sampled and mode not in ("P", "1")
            grey16_bilinear = mode.startswith("I;16") and (
                angle % 360 == 0 or resample != NEAREST and sampled)
            check(backends, "Rotate", mode, lambda im: im.rotate(angle, resample, expand=expand),
                  on_simd=not sampled_bicubic and not grey16_bilinear)


@pytest.mark.parametrize("mode, resample", [("RGB", BICUBIC), ("I;16", BILINEAR),
                                            ("I;16B", BILINEAR)])
def test_rotate_declined_runs_on_the_cpu(backends, mode, resample):
    check(backends, "Rotate", mode, lambda im: im.rotate(30, resample, expand=True), on_simd=False)


def affine(size, shear):
    w, h = size
    return (0.9, shear, -1.5, -shear, 1.1, 2.0)


@pytest.mark.parametrize("mode", COPY_MODES)
@pytest.mark.parametrize("shear", [0.0, 0.3])
def test_transform_affine_nearest(backends, mode, shear):
    check(backends, "Transform", mode,
          lambda im: im.transform((23, 17), 0, affine(im.size, shear), NEAREST,
                                  fillcolor=FILL[mode]))


@pytest.mark.parametrize("mode", ["L", "RGBA"])
def test_transform_affine_past_the_fixed_range(backends, mode):
    check(backends, "Transform", mode,
          lambda im: im.transform((33000, 2), 0, (0.001, 0.2, 1, 0.5, 1, 0), NEAREST,
                                  fillcolor=FILL[mode]))


@pytest.mark.parametrize("mode", COPY_MODES)
def test_transform_extent(backends, mode):
    check(backends, "Transform", mode,
          lambda im: im.transform((19, 11), 1, (-2, 3, 10, 8), NEAREST, fillcolor=FILL[mode]))


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "I;16", "I;16B", "I;16L"])
@pytest.mark.parametrize("shear", [0.0, 0.3])
def test_transform_affine_bilinear(backends, mode, shear):
    check(backends, "Transform", mode,
          lambda im: im.transform((21, 13), 0, affine(im.size, shear), BILINEAR,
                                  fillcolor=FILL.get(mode, 0x1234)))


@pytest.mark.parametrize("mode", COPY_MODES)
def test_transform_perspective_and_quad(backends, mode):
    check(backends, "Transform", mode,
          lambda im: im.transform((17, 12), 2, (1.1, 0.2, -2, 0.1, 0.9, 1, 0.004, -0.003),
                                  NEAREST, fillcolor=FILL[mode]))
    check(backends, "Transform", mode,
          lambda im: im.transform((17, 12), 3, (1, 2, 0, 30, 14, 28, 12, -1), NEAREST,
                                  fillcolor=FILL[mode]))


@pytest.mark.parametrize("mode", COPY_MODES)
@pytest.mark.parametrize("fill", [0, 1])
def test_transform_mesh(backends, mode, fill):
    mesh = [((0, 0, 10, 12), (0, 0, 2, 30, 14, 28, 12, -1)),
            ((-4, 6, 20, 15), (50, 50, 3, 9, 9, 9, 9, 3)),
            ((8, 2, 16, 9), (3, 3, 3, 8, 11, 8, 11, 3))]
    check(backends, "Transform", mode,
          lambda im: im.transform((16, 14), 4, mesh, NEAREST, fill=fill, fillcolor=FILL[mode]))


@pytest.mark.parametrize("mode, method, data", [
    ("I", 0, (0.9, 0.3, -1.5, -0.3, 1.1, 2.0)),
    ("F", 0, (0.9, 0.3, -1.5, -0.3, 1.1, 2.0)),
    ("RGB", 2, (1.1, 0.2, -2, 0.1, 0.9, 1, 0.004, -0.003)),
    ("L", 3, (1, 2, 0, 30, 14, 28, 12, -1)),
])
def test_transform_declined_runs_on_the_cpu(backends, mode, method, data):
    check(backends, "Transform", mode,
          lambda im: im.transform((17, 12), method, data, BILINEAR, fillcolor=FILL[mode]),
          on_simd=False)



@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "F"])
def test_right_angles_of_an_empty_source_keep_the_cpu_size(backends, mode):
    # The CPU turns right angles as transposes, so a zero side stays a zero side.
    for (w, h) in [(5, 0), (0, 3)]:
        for angle in (90, 180, 270, -90):
            for expand in (False, True):
                if angle % 180 == 90 and not expand and w != h:
                    continue  # sampled, not a transpose
                out = []
                for on in (False, True):
                    backends(on)
                    im = m.Image.new(mode, (w, h)).rotate(angle, NEAREST, expand=expand)
                    out.append((im.size, im.tobytes_unpacked()))
                turned = (h, w) if angle % 180 == 90 else (w, h)
                assert out == [(turned, b"")] * 2, ((w, h), angle, expand)
