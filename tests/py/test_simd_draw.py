"""Drawing on the vectorised back end: every ImageDraw shape and putpixel_mode
give the CPU's bytes on every drawing layout, blended "RGBA" ink on "RGB"
included, and report "simd"."""
import numpy as np
import pytest

import _core_parallel as m

from test_simd_pipelines import on_both

Image = m.Image

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "LAB": 3,
         "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4}
DRAW_MODES = [k for k in BYTES if k != "LAB"]


def random_image(mode, size, seed):
    rng = np.random.default_rng(seed)
    if mode in ("1", "P"):
        grey = rng.integers(0, 256, size=size[0] * size[1], dtype=np.uint8).tobytes()
        return Image.frombytes("L", size, grey).convert(mode)
    data = rng.integers(0, 256, size=size[0] * size[1] * BYTES[mode], dtype=np.uint8)
    if mode == "F":  # finite samples, so conversions stay defined
        data = rng.uniform(-1e6, 1e6, size=size[0] * size[1]).astype(np.float32).view(np.uint8)
    return Image.frombytes(mode, size, data.tobytes())


def ink(mode, k):
    """A colour for mode, different for every k."""
    if mode in ("1", "P", "L"):
        return (37 * k + 11) % 256
    if mode == "I":
        return 0x01020304 * (k + 1) - 7
    if mode == "F":
        return 1.5 * k - 1000.25
    v = tuple((41 * k + 13 * i + 5) % 256 for i in range(BYTES[mode]))
    return v


def shapes(c):
    """(name, draw) pairs covering every shape and its edge cases; c(k) is a colour.
    Every line reaches row 0 and a column below 3: a line that misses the
    canvas is the CPU's by the support rule."""
    return [
        ("rect fill", lambda d: d.rectangle((2, 1, 20, 30), c(1), None, 1)),
        *[(f"rect outline {w}", lambda d, w=w: d.rectangle((1, 0, 25, 7), None, c(2), w))
          for w in (1, 2, 3, 4)],
        ("rect both", lambda d: d.rectangle((3, 2, 30, 20), c(1), c(2), 2)),
        ("rect outline outside", lambda d: d.rectangle((-5, -5, 200, 200), None, c(2), 3)),
        ("rect wide outline", lambda d: d.rectangle((0, 0, 31, 8), None, c(3), 20)),
        ("ellipse same colour", lambda d: d.ellipse((1, 0, 30, 20), c(4), c(4), 3)),
        ("ellipse both", lambda d: d.ellipse((-3, -2, 28, 12), c(4), c(5), 2)),
        ("ellipse outline", lambda d: d.ellipse((2, 1, 40, 9), None, c(5), 1)),
        ("circle", lambda d: d.circle((10, 4), 7, c(1), c(6), 2)),
        ("arc full", lambda d: d.arc((0, 0, 30, 30), 0, 360, c(6), 1)),
        ("arc wrapped", lambda d: d.arc((0, 0, 30, 30), 10, -350, c(6), 2)),
        ("arc negative start", lambda d: d.arc((1, 0, 28, 20), -90, 45, c(7), 4)),
        ("arc empty", lambda d: d.arc((0, 0, 30, 30), 30, 30, c(7), 1)),
        ("chord", lambda d: d.chord((0, 0, 30, 20), 20, 200, c(1), c(8), 2)),
        ("chord fill", lambda d: d.chord((3, -4, 33, 14), 300, 100, c(8), None, 1)),
        ("pieslice", lambda d: d.pieslice((0, 0, 30, 30), -90, 45, c(2), c(9), 3)),
        ("pieslice outline", lambda d: d.pieslice((2, 2, 26, 12), 100, 170, None, c(9), 1)),
        ("rounded 0.5", lambda d: d.rounded_rectangle((1, 1, 20, 8), 0.5, c(3), c(4), 1)),
        ("rounded 10", lambda d: d.rounded_rectangle((0, 0, 32, 36), 10, c(3), c(5), 2)),
        ("rounded 60", lambda d: d.rounded_rectangle((0, 0, 30, 20), 60, c(4), c(5), 1)),
        ("rounded wide box", lambda d: d.rounded_rectangle((0, 0, 100, 10), 20, c(5), c(6), 1)),
        ("rounded x1 = x0", lambda d: d.rounded_rectangle((4, 0, 4, 30), 3, c(6), c(7), 1)),
        ("line sloped", lambda d: d.line((0, 0, 31, 17), c(1), 1)),
        ("line (0,0)-(5,2)", lambda d: d.line((0, 0, 5, 2), c(2), 1)),
        *[(f"line width {w}", lambda d, w=w: d.line((30, 0, 2, 36), c(3), w)) for w in (0, 1, 5)],
        ("line horizontal reversed", lambda d: d.line((30, 0, -4, 0), c(4), 1)),
        ("line vertical", lambda d: d.line((3, -5, 3, 40), c(5), 1)),
        ("line zero length wide", lambda d: d.line((2, 0, 2, 0), c(6), 4)),
        ("line curve joints", lambda d: d.line([(0, 0), (20, 5), (2, 0), (30, 3)], c(7), 6,
                                                "curve")),
        ("polygon fill", lambda d: d.polygon([(1, 0), (30, 4), (12, 36)], c(8), None, 1)),
        ("polygon outline 1", lambda d: d.polygon([(1, 0), (30, 4), (12, 36)], c(1), c(9), 1)),
        ("polygon outline 3", lambda d: d.polygon([(1, 0), (30, 4), (12, 36)], c(1), c(9), 3)),
        ("polygon two points", lambda d: d.polygon([(0, 0), (25, 0)], c(2), c(3), 1)),
        ("polygon horizontal runs", lambda d: d.polygon(
            [(0, 0), (5, 0), (10, 0), (20, 0), (20, 8), (0, 8)], c(3), c(4), 2)),
        ("polygon self-crossing", lambda d: d.polygon([(0, 0), (30, 30), (30, 0), (0, 30)],
                                                      c(4), c(5), 1)),
        ("regular polygon", lambda d: d.regular_polygon((15, 10, 12), 5, 20, c(5), c(6), 2)),
        ("points", lambda d: d.point([(5, 0), (6, 0), (5, 0), (40, 2), (0, 4), (-1, 0)], c(7))),
    ]


def draw_pipeline(src, ink_mode, c, chosen):
    d = m.ImageDraw(src, ink_mode) if ink_mode else m.ImageDraw(src)
    for _, f in chosen:
        f(d)
    return d.image


def assert_simd_paths(t, what):
    assert t["actual_backend"] == "simd" and t["fallback_reason"] is None, (what, t["fallback_reason"])
    for op in t["operation_telemetry"]:
        assert op["path"] in ("vector", "scalar-control"), (what, op)


def check_shapes(backends, src, ink_mode, c, label):
    table = shapes(c)
    # Each shape alone (the adapters on a fresh copy), then all of them in
    # one pipeline (drawn on the batch's own buffer).
    for name, f in table:
        what = f"{label} {name}"
        cpu, simd, t = on_both(backends, lambda: draw_pipeline(src, ink_mode, c, [(name, f)]))
        assert simd == cpu, what
        assert_simd_paths(t, what)
    cpu, simd, t = on_both(backends, lambda: draw_pipeline(src, ink_mode, c, table))
    assert simd == cpu, f"{label} all shapes"
    assert_simd_paths(t, f"{label} all shapes")


@pytest.mark.parametrize("mode", DRAW_MODES)
def test_shapes_match_the_cpu_on_every_layout(backends, mode):
    narrowest = -(-16 // BYTES[mode])
    for width in (narrowest, 33):
        for height in (1, 5, 9, 37):
            src = random_image(mode, (width, height), width * 100 + height)
            check_shapes(backends, src, None, lambda k: ink(mode, k), f"{mode} {width}x{height}")


@pytest.mark.parametrize("alpha", [0, 1, 100, 254, 255])
def test_rgba_ink_blends_onto_rgb_like_the_cpu(backends, alpha):
    for width, height in ((7, 5), (33, 37), (1023, 3)):
        src = random_image("RGB", (width, height), alpha + width)
        colour = lambda k: ((53 * k + 7) % 256, (29 * k + 100) % 256, (11 * k + 3) % 256, alpha)
        check_shapes(backends, src, "RGBA", colour, f"RGBA on RGB a={alpha} {width}x{height}")


def test_repeated_points_blend_once_per_occurrence(backends):
    src = random_image("RGB", (8, 2), 5)
    make = lambda: draw_pipeline(
        src, "RGBA", None, [("pts", lambda d: d.point([(5, 0), (6, 0), (5, 0)], (200, 10, 90, 100)))])
    cpu, simd, t = on_both(backends, make)
    assert simd == cpu
    backends(False)
    once = draw_pipeline(src, "RGBA", None, [("pts", lambda d: d.point([(5, 0), (6, 0)], (200, 10, 90, 100)))])
    assert once.tobytes_unpacked() != simd  # pixel 5 took the ink twice
    [op] = t["operation_telemetry"]
    assert (op["path"], op["vector_block_count"]) == ("vector", 2)


def test_a_drawing_run_copies_the_image_once(backends):
    src = random_image("RGBA", (64, 64), 9)
    table = shapes(lambda k: ink("RGBA", k))
    cpu, simd, t = on_both(backends, lambda: draw_pipeline(src, None, None, table))
    assert simd == cpu
    assert t["resource"]["host_buffer_count"] == 2  # the input and one working copy


PIXEL_VALUES = {"1": [0, 255, 1], "L": [0, 200, 17], "P": [3, 250, 0]}


# "I" and "F" pixels are written at once, not through a pipeline.
@pytest.mark.parametrize("mode", [k for k in BYTES if k not in ("I", "F")])
def test_putpixel_matches_the_cpu(backends, mode):
    n = BYTES[mode]
    values = PIXEL_VALUES.get(mode) or [tuple((31 * k + 7 * i + 1) % 256 for i in range(n))
                                        for k in range(3)]
    for size in ((1, 1), (2, 2), (3, 1), (5, 3), (16, 1), (17, 3)):
        src = random_image(mode, size, size[0] * 7 + size[1])

        def make():
            im = src.copy()
            for k, v in enumerate(values):
                im.putpixel_mode(((5 * k + 1) % size[0], k % size[1]), v)
            return im

        cpu, simd, t = on_both(backends, make)
        assert simd == cpu, (mode, size)
        assert t["actual_backend"] == "simd", (mode, size, t["fallback_reason"])
        # "P" and "PA" images run each write as its own pipeline.
        ops = t["operation_telemetry"]
        assert ops and all((op["operation"], op["path"], op["vector_block_count"]) ==
                           ("PutPixel", "vector", 1) for op in ops), (mode, size, ops)
