"""ImageDraw and Outline: argument conversion, the operations each method
records (read back through the _pipeline_ops hook), errors and their order."""
import math

import pytest

import _core_parallel as m

pytestmark = pytest.mark.skipif(not hasattr(m, "_pipeline_ops"), reason="needs the test hooks")

WHITE = 0xFFFFFFFF
BLACK = 0xFF000000  # opaque black: the ink of a mode without a default
RED = 0xFF0000FF


def ops(d):
    return m._pipeline_ops(d.image)


def draw(mode="RGB", size=(20, 20), draw_mode=None):
    return m.ImageDraw(m.Image.new(mode, size, 0), draw_mode)


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    assert str(e.value) == text
    return e.value


def assert_arg_error(exc, name, fn, *args):
    with pytest.raises(exc) as e:
        fn(*args)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", []), e.value


# ---- the object and its converters ----------------------------------------------------

def test_modes_of_the_context():
    d = draw("RGB", draw_mode="RGBA")
    d.rectangle((1, 1, 5, 5), (1, 2, 3, 128), None, 1)
    d.line([0, 0, 5, 5], (1, 2, 3, 4), 1)
    d.point([(1, 1)], None)
    d.polygon([0, 0, 5, 0, 5, 5], None, None, None)
    recorded = ops(d)
    assert len(recorded) == 4
    assert all(True in fields[:3] for _, fields in recorded), recorded
    assert recorded[0][1][2] is True and recorded[1][1][0] is True
    assert draw("RGB").image.mode == "RGB"
    for image_mode, mode in [("RGB", "L"), ("RGBA", "RGB")]:
        raises(ValueError, "mode mismatch", m.ImageDraw, m.Image.new(image_mode, (4, 4)), mode)
    assert_arg_error(TypeError, "image", m.ImageDraw, object())
    assert_arg_error(TypeError, "mode", m.ImageDraw, m.Image.new("L", (4, 4)), 5)


def test_the_source_image_is_never_drawn_on():
    im = m.Image.new("RGB", (10, 10), 0)
    d = m.ImageDraw(im)
    d.rectangle((1, 1, 5, 5), "red", None, 1)
    d.line([0, 0, 9, 9], "blue", 3)
    assert m._pipeline_ops(im) == []
    assert im.tobytes_unpacked() == bytes(300)
    a, b = d.image, d.image
    assert a is not b and a.tobytes_unpacked() == b.tobytes_unpacked() != bytes(300)
    # An image read earlier keeps the drawing up to that read.
    d.point([(9, 0)], "white")
    assert len(m._pipeline_ops(a)) == 2 and len(ops(d)) == 3


def test_an_rgb_image_stamped_in_rgba_reads_back_rgb():
    d = draw("RGB", (4, 4), "RGBA")
    d.bitmap((0, 0), m.Image.new("L", (2, 2), 255), (10, 20, 30, 255))
    out = d.image
    assert out.mode == "RGB"
    assert out.tobytes_unpacked()[:6] == bytes([10, 20, 30] * 2)


@pytest.mark.parametrize("mode, colour, ink", [
    ("F", 1.5, 0x3FC00000),           # Float
    ("L", True, 0xFF010101),          # Int 1
    ("RGB", (255, 0, 0), RED),        # Sequence
    ("RGB", "#00ff00", 0xFF00FF00),   # Text
    ("LA", b"\x07\x09", 0x09070707),  # Sequence of the two byte values
])
def test_colour_classification(mode, colour, ink):
    d = draw(mode)
    d.point([], colour)
    assert ops(d) == [("DrawPoint", (False, ink, []))]


def test_unsupported_and_unknown_colours():
    raises(TypeError, "color must be int, or tuple of one, three or four elements",
           draw("RGB").point, [], object())
    # Any str is a colour name; an unknown one is refused by name.
    raises(ValueError, "unknown color specifier: 'no such colour'", draw("RGB").point, [], "no such colour")
    # A float is only a colour of float images.
    raises(TypeError, "color must be int or single-element tuple", draw("L").point, [], 1.5)


@pytest.mark.parametrize("xy, outcome", [
    ([1, 2, 3, 4], [(1, 2), (3, 4)]),
    ([(1, 2), (3, 4)], [(1, 2), (3, 4)]),
    ([(1.5, 2), (3, 4)], (ValueError, "incorrect coordinate type")),
    ("abcd", (TypeError, "argument must be sequence")),
    (5, (TypeError, "argument must be sequence")),
    ([2**31, 0], (ValueError, "incorrect coordinate type")),
    ((), []),
])
def test_point_classification(xy, outcome):
    d = draw("L")
    if isinstance(outcome, tuple):
        raises(*outcome, d.point, xy, 1)
        assert ops(d) == []
    else:
        d.point(xy, 1)
        assert ops(d)[0][1][2] == outcome


def test_box_form_of_an_integer_is_a_bad_sequence():
    raises(TypeError, "coordinate list must contain exactly 2 coordinates", draw().rectangle, 5, None, None, 1)
    d = draw()
    d.rectangle([(1, 2), (3, 4)], None, None, 1)
    d.rectangle(range(1, 5), None, None, 1)
    assert [f[3:7] for _, f in ops(d)] == [(1, 2, 3, 4)] * 2


def test_reentry_is_refused():
    d = draw("L")
    seen = []

    class Sneaky:
        def __index__(self):
            for call in (lambda: d.point([], 1), lambda: d.image):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 7

    d.point([(1, 1)], Sneaky())
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert ops(d) == [("DrawPoint", (False, 0xFF070707, [(1, 1)]))]


def test_docstrings():
    docs = {
        m.ImageDraw: "ImageDraw(image, mode=None)",
        m.ImageDraw.rectangle: "rectangle($self, xy, fill, outline, width)",
        m.ImageDraw.ellipse: "ellipse($self, xy, fill, outline, width)",
        m.ImageDraw.rounded_rectangle:
            "rounded_rectangle($self, xy, radius=0.0, fill=None, outline=None, width=1)",
        m.ImageDraw.circle: "circle($self, xy, radius, fill=None, outline=None, width=1)",
        m.ImageDraw.arc: "arc($self, xy, start, end, fill=None, width=1)",
        m.ImageDraw.chord: "chord($self, xy, start, end, fill=None, outline=None, width=1)",
        m.ImageDraw.pieslice: "pieslice($self, xy, start, end, fill=None, outline=None, width=1)",
        m.ImageDraw.point: "point($self, xy, fill)",
        m.ImageDraw.line: "line($self, xy, fill=None, width=0, joint=None)",
        m.ImageDraw.polygon: "polygon($self, xy, fill, outline, width)",
        m.ImageDraw.regular_polygon:
            "regular_polygon($self, bounding_circle, n_sides, rotation, fill, outline, width)",
        m.ImageDraw.shape: "shape($self, shape, fill, outline)",
        m.ImageDraw.bitmap: "bitmap($self, xy, bitmap, fill)",
        m.Outline: "Outline()",
        m.Outline.move: "move($self, x, y)",
        m.Outline.line: "line($self, x, y)",
        m.Outline.curve: "curve($self, x1, y1, x2, y2, x3, y3)",
        m.Outline.close: "close($self)",
    }
    for obj, signature in docs.items():
        name, params = signature.split("(", 1)
        assert (obj.__name__, obj.__text_signature__, obj.__doc__ or "") == (name, "(" + params, ""), obj
    assert m.ImageDraw.image.__doc__ is None
    names = m.__all__
    assert names.index("ImageDraw") + 1 == names.index("Outline")


# ---- box shapes -----------------------------------------------------------------------

def test_rectangle_order_and_default_inks():
    raises(ValueError, "x1 must be greater than or equal to x0", draw().rectangle, (10, 10, 5, 20), None, None, 1)
    raises(ValueError, "y1 must be greater than or equal to y0", draw().rectangle, (0, 10, 5, 5), None, None, 1)
    raises(ValueError, "x1 must be greater than or equal to x0", draw().ellipse, (10, 10, 5, 20), None, None, 1)
    d = draw("RGB")
    d.rectangle((5, 5, 5, 5), None, None, None)
    e = draw("L")
    e.rectangle((5, 5, 5, 5), None, None, None)
    assert ops(d) == [("DrawRectangle", (None, WHITE, False, 5, 5, 5, 5, 1))]
    assert ops(e) == [("DrawRectangle", (None, None, False, 5, 5, 5, 5, 1))]


def test_arc_always_has_an_ink():
    for mode, ink in [("RGB", WHITE), ("L", BLACK)]:
        d = draw(mode)
        d.arc((10, 10, 0, 0), 0, 90)
        assert ops(d) == [("DrawArc", (ink, False, 10, 10, 0, 0, 1, 0.0, 90.0))]


def test_rounded_rectangle_box_forms():
    raises(ValueError, "not enough values to unpack (expected 4, got 2)", draw().rounded_rectangle, (10, 20))
    raises(TypeError, "coordinate list must contain exactly 2 coordinates", draw().rectangle, (10, 20), None, None, 1)
    assert_arg_error(TypeError, "radius", draw().rounded_rectangle, (0, 0, 5, 5), None)


@pytest.mark.parametrize("box, radius, recorded", [
    ((0, 0, 100, 50), 0, ("DrawRectangle", 8)),
    ((0, 0, 100, 50), 0.4, ("DrawRectangle", 8)),
    ((0, 0, 100, 50), 0.5, ("DrawRoundedRect", 0.5)),
    ((0, 0, 100, 50), 10, ("DrawRoundedRect", 10.0)),
    ((0, 0, 100, 50), 60, ("DrawEllipse", 8)),
    ((0, 0, 50, 100), 30, ("DrawRoundedRect", 30.0)),
])
def test_rounded_rectangle_corners(box, radius, recorded):
    d = draw()
    d.rounded_rectangle(box, radius, "red")
    [(key, fields)] = ops(d)
    assert key == recorded[0]
    assert fields[:8] == (RED, None, False, *box, 1)
    if key == "DrawRoundedRect":
        assert fields[8] == recorded[1]


@pytest.mark.parametrize("xy, exc, text", [
    (5, TypeError, "'int' object is not subscriptable"),
    ({}, KeyError, "0"),
    ("ab", TypeError, "unsupported operand type(s) for -: 'str' and 'int'"),
    ((5,), IndexError, "tuple index out of range"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
])
def test_circle_centre_errors(xy, exc, text):
    raises(exc, text, draw().circle, xy, 3)


def test_circle_truncates():
    d = draw()
    d.circle((10.9, -3.7, 99), 2.9, None, "red", None)
    assert ops(d) == [("DrawCircle", (None, RED, False, 10, -3, 2, 1))]


@pytest.mark.parametrize("call", [
    lambda d, xy, c: d.rectangle(xy, c, None, 1),
    lambda d, xy, c: d.ellipse(xy, None, c, 1),
    lambda d, xy, c: d.rounded_rectangle(xy, 3, c),
    lambda d, xy, c: d.circle(xy, 3, c),
    lambda d, xy, c: d.arc(xy, 0, 90, c),
    lambda d, xy, c: d.chord(xy, 0, 90, None, c),
    lambda d, xy, c: d.pieslice(xy, 0, 90, c),
])
def test_colour_is_judged_before_xy(call):
    raises(ValueError, "unknown color specifier: 'nope'", call, draw(), object(), "nope")
    call(draw(), (0, 0, 5, 5), "red")


# ---- Outline ------------------------------------------------------------------------

def outline_points(o):
    d = draw()
    d.shape(o, "red", None)
    recorded = ops(d)
    return recorded[0][1][4] if recorded else []


def test_outline_close_and_move():
    o = m.Outline()
    o.close()
    raises(ValueError, "outline has no current point", o.curve, 0, 0, 0, 0, 1, 1)
    o.line(1, 2)
    o.line(3, 4)
    o.close()
    assert outline_points(o) == [(1, 2), (3, 4)]
    o.move(0, 0)
    o.line(10, 0)
    o.line(10, 10)
    o.close()
    o.close()
    assert outline_points(o) == [(0, 0), (10, 0), (10, 10), (0, 0)]
    o.move(5, 5)
    o.line(6, 6)
    assert outline_points(o) == [(5, 5), (6, 6)]
    assert_arg_error(TypeError, "x", o.line, 1.5, 2)
    assert_arg_error(OverflowError, "x", o.line, 2**31, 2)
    assert_arg_error(TypeError, "y3", o.curve, 0, 0, 0, 0, 0, "a")


def curve_samples(start, *controls):
    o = m.Outline()
    o.move(*start)
    o.curve(*controls)
    return outline_points(o)[1:33]


def test_curve_samples():
    s = curve_samples((0, 0), 0, 0, 0, 0, 32, 32)
    assert (s[0], s[15], s[31]) == ((0, 0), (4, 4), (32, 32))
    runs = [(10, 4), (11, 3), (12, 3), (13, 2), (14, 2), (15, 3), (16, 2), (17, 2), (18, 3), (19, 3), (20, 5)]
    assert curve_samples((10, 10), 10, 10, 20, 20, 20, 20) == [(v, v) for v, n in runs for _ in range(n)]
    assert curve_samples((0, 0), 0, 0, 0, 0, -5, -5)[-1] == (-4, -4)
    # Far ends saturate instead of wrapping.
    assert curve_samples((0, 0), 0, 0, 0, 0, 1e30, -1e30)[-1] == (2**31 - 1, -2**31)
    assert curve_samples((0, 0), 0, 0, 0, 0, math.nan, 5)[-1] == (0, 5)


# ---- point-list shapes -----------------------------------------------------------------

def test_point_polygon_and_short_lines():
    raises(ValueError, "wrong number of coordinates", draw().point, (1, 2, 3), None)
    raises(TypeError, "coordinate list must contain at least 2 coordinates", draw().polygon, [(5, 5)], 1, None, 1)
    d = draw()
    assert d.line([(5, 5)], "red") is None
    d.line([0, 0, 1, 1], "red")
    d.line([0, 0, 1, 1], "red", None)
    assert [f[6] for _, f in ops(d)] == [0, 1]
    assert_arg_error(TypeError, "joint", d.line, [0, 0, 1, 1], "red", 5, 5)


def test_line_joints():
    d = draw()
    d.line([(0, 0), (10, 0), (10, 10)], "red", 10, "curve")
    assert ops(d) == [
        ("DrawLine", (False, RED, 0, 0, 10, 0, 10)),
        ("DrawLine", (False, RED, 10, 0, 10, 10, 10)),
        ("DrawPieslice", (RED, None, False, 6, -4, 14, 4, 1, -90.0, 0.0)),
        ("DrawLine", (False, RED, 10, -4, 10, 0, 3)),
        ("DrawLine", (False, RED, 10, 0, 14, 0, 3)),
    ]
    for xy, width, joint in [([(0, 0), (5, 0), (10, 0)], 10, "curve"),
                             ([(0, 0), (10, 0), (10, 10)], 4, "curve"),
                             ([(0, 0), (10, 0), (10, 10)], 10, "Curve")]:
        d = draw()
        d.line(xy, "red", width, joint)
        assert [k for k, _ in ops(d)] == ["DrawLine", "DrawLine"]


def test_regular_polygon():
    for circle, n, vertices in [((50, 50, 10), 4, [(42, 57), (57, 57), (57, 42), (42, 42)]),
                                (((50, 50), 10), 4, [(42, 57), (57, 57), (57, 42), (42, 42)]),
                                ((100, 100, 50), 3, [(56, 125), (143, 125), (100, 50)])]:
        d = draw()
        d.regular_polygon(circle, n, None, None, "red", None)
        assert ops(d) == [("DrawPolygon", (None, RED, False, 1, vertices))]
    circle_error = "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"
    raises(ValueError, circle_error, draw().regular_polygon, [50, 50, 10], 4, 0, None, None, 1)
    for n in (2, 3.0, 2**64):
        raises(ValueError, "n_sides should be an int > 2", draw().regular_polygon, [50, 50, 10], n, 0, None, None, 1)
    raises(ValueError, "unknown color specifier: 'nope'", draw().regular_polygon, (1, 1, 1), 2, 0, "nope", None, 1)
    raises(ValueError, "n_sides 4611686018427387904 exceeds MAX_PIXELS (268435456): no image can show that many sides",
           draw().regular_polygon, (1, 1, 1), 2**62, 0, None, None, 1)


def test_shape():
    o = m.Outline()
    o.move(0, 0)
    o.line(10, 0)
    o.line(10, 10)
    d = draw()
    d.shape(o, None, None)
    d.shape(o, (1, 2, 3), "red")
    square = [(0, 0), (10, 0), (10, 10), (0, 0)]
    assert ops(d) == [("DrawPolygon", (WHITE, None, False, 1, square)),
                      ("DrawPolygon", (RED, None, False, 1, square))]
    # Both colours are judged even though only one is used.
    raises(ValueError, "unknown color specifier: 'nope'", d.shape, o, "nope", "red")
    e = draw("L")
    e.shape([0, 0, 5, 0, 5, 5], None, None)
    assert ops(e) == []
    e.shape([(0, 0), (5, 0), (5, 5)], 9, None)
    assert ops(e) == [("DrawPolygon", (0xFF090909, None, False, 1, [(0, 0), (5, 0), (5, 5)]))]


def test_bitmap():
    mask = m.Image.new("L", (1, 1), 255)
    assert_arg_error(TypeError, "xy", draw("L").bitmap, [1, 2], mask, 1)
    assert_arg_error(TypeError, "bitmap", draw("L").bitmap, (1, 2), "mask", 1)
    d = draw("L", (20, 20))
    d.bitmap((10.7, -0.5), mask, 200)
    px = d.image.tobytes_unpacked()
    assert px[10] == 200 and px.count(0) == 399
    raises(ValueError, "bad transparency mask", d.bitmap, (0, 0), m.Image.new("RGB", (1, 1)), 1)
    for mode, fill, text in [("F", (1, 2), "must be real number, not tuple"),
                             ("L", (1, 2), "color must be int or single-element tuple"),
                             ("P", (1, 2), "color must be int, or tuple of one, three or four elements"),
                             ("LA", (1, 2, 3), "color must be int, or tuple of one or two elements")]:
        raises(TypeError, text, draw(mode).bitmap, (0, 0), mask, fill)


# ---- hostile values and long runs ------------------------------------------------------------

BAD = [math.nan, math.inf, -math.inf, 1e300, -1e300, 2**31, -2**31 - 1, 2**64]

CALLS = {
    "rectangle": lambda d, v: d.rectangle((0, 0, v, 5), "red", "blue", 3),
    "rectangle width": lambda d, v: d.rectangle((0, 0, 9, 5), "red", "blue", v),
    "ellipse": lambda d, v: d.ellipse([(v, 0), (9, 9)], None, "blue", v),
    "rounded_rectangle": lambda d, v: d.rounded_rectangle((0, 0, 9, 9), v, "red", "blue", 2),
    "circle": lambda d, v: d.circle((v, v), v, "red", "blue", 2),
    "circle radius": lambda d, v: d.circle((5, 5), v, "red"),
    "arc": lambda d, v: d.arc((0, 0, 9, 9), v, 90, "red", 3),
    "arc end": lambda d, v: d.arc((0, 0, 9, 9), 0, v, "red", v),
    "chord": lambda d, v: d.chord((0, 0, 9, 9), v, v, "red", "blue", 2),
    "pieslice": lambda d, v: d.pieslice((0, 0, 9, 9), 0, v, "red", "blue", 2),
    "point": lambda d, v: d.point([v, 0], v),
    "line": lambda d, v: d.line([(0, 0), (v, 5)], "red", v, "curve"),
    "line joints": lambda d, v: d.line([(0, 0), (9, 3), (0, 9)], "red", v, "curve"),
    "polygon": lambda d, v: d.polygon([0, 0, 9, 0, 5, v], "red", "blue", v),
    "regular_polygon": lambda d, v: d.regular_polygon((5, 5, v), 5, v, "red", "blue", 2),
    "regular_polygon centre": lambda d, v: d.regular_polygon(((v, v), 4), 7, 0, "red", None, 1),
    "regular_polygon sides": lambda d, v: d.regular_polygon((5, 5, 4), v, 0, "red", None, 1),
    "bitmap": lambda d, v: d.bitmap((v, v), m.Image.new("L", (3, 3), 255), 1),
    "outline curve": lambda d, v: d.shape(curved(v), "red", None),
}


def curved(v):
    o = m.Outline()
    o.move(0, 0)
    o.curve(v, 0, 9, v, 9, 9)
    return o


@pytest.mark.parametrize("name", CALLS)
def test_hostile_values(name):
    for v in BAD:
        d = draw("RGB", (16, 12))
        try:
            CALLS[name](d, v)
        except (TypeError, ValueError, OverflowError, MemoryError) as e:
            # The drawing context is still usable and nothing was recorded.
            assert ops(d) == [], (v, e)
            if isinstance(e, OverflowError):  # only argument conversions overflow
                assert any(n.startswith("while processing '") for n in e.__notes__), e
        # Whatever was recorded materialises, clipped to the image, or is
        # refused by the rasteriser's size bound.
        try:
            assert len(d.image.tobytes_unpacked()) == 16 * 12 * 3
        except ValueError as e:
            assert "too large to draw" in str(e), (v, e)
            continue
        d.point([(0, 0)], "red")
        assert d.image.tobytes_unpacked()[:3] == b"\xff\x00\x00"


def test_long_point_lists():
    pts = [(i % 40, i * 7 % 30) for i in range(10**6)]
    for call in (lambda d: d.polygon(pts, 1, None, 1), lambda d: d.point(pts, 1),
                 lambda d: d.line(pts, 1, 1), lambda d: d.shape(pts, 1, None)):
        d = draw("L", (40, 30))
        call(d)
        assert len(d.image.tobytes_unpacked()) == 1200


def test_many_calls_materialised_once_or_in_steps():
    shapes = []
    for i in range(100_000):
        x, y = i * 37 % 61, i * 11 % 43
        kind = i % 4
        shapes.append((kind, x, y, i % 251 + 1))

    def apply(d, s):
        kind, x, y, ink = s
        if kind == 0:
            d.point([(x, y)], ink)
        elif kind == 1:
            d.line([x, y, y, x], ink, 1)
        elif kind == 2:
            d.rectangle((x, y, x + 3, y + 2), ink, None, 1)
        else:
            d.ellipse((x, y, x + 4, y + 4), None, ink, 1)

    once = draw("L", (64, 48))
    for s in shapes:
        apply(once, s)
    stepped = draw("L", (64, 48))
    for k, s in enumerate(shapes, 1):
        apply(stepped, s)
        if k % 1000 == 0:
            # The target shares this image's pipeline: later calls extend
            # the pixels computed here.
            stepped.image.tobytes_unpacked()
    assert once.image.tobytes_unpacked() == stepped.image.tobytes_unpacked()
